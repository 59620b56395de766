#include "busd/mqtt/mqtt_client.h"

#include "busd/mqtt/mqtt_log.h"

#include <QHostInfo>
#include <QSocketNotifier>
#include <QThread>

#include <memory>

#include <mosquitto.h>

namespace relay::busd {

namespace {

constexpr int HousekeepingMs = 500;
constexpr int StopBoundMs = 2000;
constexpr int FinalAcknowledgementMs = 1000;
constexpr int PacketsPerRead = 16;
constexpr int QoS = 1;
constexpr int RefusedSubscription = 0x80; // the granted QoS of a subscription the broker refused

// mosquitto_lib_init is not thread safe and is needed once per process; nothing here calls
// mosquitto_lib_cleanup, which would pull the library from under a client still alive.
void initLibrary()
{
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    Q_UNUSED(done);
}

void releaseNotifier(std::unique_ptr<QSocketNotifier> &notifier)
{
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier.release()->deleteLater(); // it may be the one whose signal is running
}

QString libraryError(int rc)
{
    return QString::fromLocal8Bit(mosquitto_strerror(rc));
}

} // namespace

MqttClient::MqttClient(MqttClientSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_backoff(m_settings.firstRetry)
{
    initLibrary();
    m_clock.start();
    m_misc.setInterval(HousekeepingMs);
    connect(&m_misc, &QTimer::timeout, this, [this] {
        if (m_mosq)
            afterLoop(mosquitto_loop_misc(m_mosq), "housekeeping");
    });
    m_reconnect.setSingleShot(true);
    connect(&m_reconnect, &QTimer::timeout, this, &MqttClient::connectNow);
    m_stopBound.setSingleShot(true);
    m_stopBound.setInterval(StopBoundMs);
    connect(&m_stopBound, &QTimer::timeout, this, &MqttClient::finishStop);
    m_disconnectBound.setSingleShot(true);
    m_disconnectBound.setInterval(FinalAcknowledgementMs);
    connect(&m_disconnectBound, &QTimer::timeout, this, &MqttClient::disconnectNow);
}

MqttClient::~MqttClient()
{
    if (m_connectThread) {
        m_connectThread->wait();
        delete m_connectThread;
        m_connectThread = nullptr;
    }
    closeSession();
}

void MqttClient::warn(const QString &kind, const QString &message, int burst)
{
    if (const std::optional<qint64> heldBack = m_logLimiter.admit(kind, m_clock.elapsed(), burst))
        qCWarning(lcMqtt).noquote() << withHeldBack(message, *heldBack);
}

// A clean session: commands sent while the service was away are not carried out later.
bool MqttClient::openSession()
{
    m_mosq = mosquitto_new(m_settings.clientId.toUtf8().constData(), true, this);
    if (!m_mosq)
        qFatal("libmosquitto could not make a client (out of memory)");
    // Commands and states are small packets that must not wait for Nagle's algorithm to fill a segment.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttClient::onDisconnect);
    mosquitto_message_callback_set(m_mosq, &MqttClient::onMessage);
    mosquitto_subscribe_callback_set(m_mosq, &MqttClient::onSubscribe);
    mosquitto_publish_callback_set(m_mosq, &MqttClient::onPublish);
    if (!m_settings.willTopic.isEmpty()) {
        mosquitto_will_set(m_mosq, m_settings.willTopic.toUtf8().constData(), int(m_settings.willPayload.size()),
                           m_settings.willPayload.constData(), QoS, true);
    }
    if (!m_settings.user.isEmpty()) {
        mosquitto_username_pw_set(m_mosq, m_settings.user.toUtf8().constData(),
                                  m_settings.password.isEmpty() ? nullptr : m_settings.password.toUtf8().constData());
    }
    if (!m_settings.caFile.isEmpty()) {
        const int rc = mosquitto_tls_set(m_mosq, m_settings.caFile.toUtf8().constData(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            qCCritical(lcMqtt).noquote() << "cannot use" << m_settings.caFile << "for TLS:" << libraryError(rc);
            m_settingsRefused = true;
            closeSession();
            return false;
        }
    }
    return true;
}

void MqttClient::closeSession()
{
    if (m_connectThread) {
        m_closeAfterConnect = true; // once the library's call has returned
        return;
    }
    dropSocket();
    m_misc.stop();
    m_pendingSubscriptions.clear();
    if (m_mosq)
        mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
}

void MqttClient::start()
{
    qCInfo(lcMqtt).noquote() << QStringLiteral("connecting to the broker at %1:%2%3")
                                    .arg(m_settings.host)
                                    .arg(m_settings.port)
                                    .arg(m_settings.caFile.isEmpty() ? QString() : QStringLiteral(" (TLS)"));
    connectNow();
}

void MqttClient::connectNow()
{
    if (m_stopping || m_settingsRefused || m_connectThread)
        return;
    closeSession();
    const int attempt = ++m_attempt;
    if (!QHostAddress(m_settings.host).isNull()) {
        connectTo(m_settings.host);
        return;
    }
    QHostInfo::lookupHost(m_settings.host, this, [this, attempt](const QHostInfo &info) { takeLookup(attempt, info); });
}

void MqttClient::takeLookup(int attempt, const QHostInfo &info)
{
    if (attempt != m_attempt || m_stopping)
        return;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        lost(QStringLiteral("cannot look up %1: %2").arg(m_settings.host, info.errorString()));
        return;
    }
    // Without TLS the address found is used, each attempt the next of several.
    if (!m_settings.caFile.isEmpty()) {
        connectByNameInBackground();
        return;
    }
    const QList<QHostAddress> addresses = info.addresses();
    connectTo(addresses.at(m_addressTurn++ % addresses.size()).toString());
}

void MqttClient::connectTo(const QString &host)
{
    if (!openSession())
        return;
    takeConnectResult(mosquitto_connect_async(m_mosq, host.toUtf8().constData(), m_settings.port, m_settings.keepaliveSeconds));
}

// TLS checks the broker's certificate against the name, so libmosquitto must have the name and
// looks it up itself, with a call that blocks: it runs on a thread of its own, and nothing
// touches the client object until it has returned.
void MqttClient::connectByNameInBackground()
{
    if (!openSession())
        return;
    auto rc = std::make_shared<int>(MOSQ_ERR_UNKNOWN);
    m_connectThread = QThread::create([mosq = m_mosq, host = m_settings.host.toUtf8(), port = m_settings.port,
                                       keepalive = m_settings.keepaliveSeconds, rc] {
        *rc = mosquitto_connect_async(mosq, host.constData(), port, keepalive);
    });
    connect(m_connectThread, &QThread::finished, this, [this, rc] {
        m_connectThread->deleteLater();
        m_connectThread = nullptr;
        if (m_closeAfterConnect || m_stopping) {
            m_closeAfterConnect = false;
            closeSession();
            return;
        }
        takeConnectResult(*rc);
    });
    m_connectThread->start();
}

void MqttClient::takeConnectResult(int rc)
{
    if (rc == MOSQ_ERR_INVAL) {
        qCCritical(lcMqtt).noquote() << "cannot connect to the broker:" << libraryError(rc);
        m_settingsRefused = true; // trying again would not make the settings better
        closeSession();
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(libraryError(rc));
        return;
    }
    watchSocket();
    m_misc.start();
}

void MqttClient::watchSocket()
{
    const int fd = mosquitto_socket(m_mosq);
    if (fd < 0)
        return;
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, [this] {
        if (m_mosq)
            afterLoop(mosquitto_loop_read(m_mosq, PacketsPerRead), "reading");
    });
    m_writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, [this] {
        if (m_mosq)
            afterLoop(mosquitto_loop_write(m_mosq, PacketsPerRead), "writing");
    });
    updateWriteWatch();
}

void MqttClient::dropSocket()
{
    releaseNotifier(m_readNotifier);
    releaseNotifier(m_writeNotifier);
}

void MqttClient::updateWriteWatch()
{
    if (m_writeNotifier && m_mosq)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

void MqttClient::afterLoop(int rc, const char *what)
{
    if (rc == MOSQ_ERR_SUCCESS) {
        updateWriteWatch();
        return;
    }
    if (m_stopping) {
        finishStop();
        return;
    }
    lost(QStringLiteral("%1: %2").arg(QLatin1String(what), libraryError(rc)));
}

void MqttClient::lost(const QString &why)
{
    if (m_reconnect.isActive() || m_stopping)
        return; // told twice: by the failed loop call and by the library's callback
    closeSession();
    const bool wasConnected = m_connected;
    m_connected = false;
    if (wasConnected && m_connectedFor.elapsed() >= m_settings.steadyAfter.count())
        m_backoff = m_settings.firstRetry;
    const QString pause = QStringLiteral("trying again in %1 s").arg(double(m_backoff.count()) / 1000.0);
    if (wasConnected) {
        warn(QStringLiteral("lost"), QStringLiteral("lost the broker (%1); %2").arg(why, pause));
        emit disconnected();
    } else {
        warn(QStringLiteral("unreachable"), QStringLiteral("cannot reach the broker (%1); %2, less often as it stays away")
                                               .arg(why, pause), 1);
    }
    scheduleReconnect();
}

void MqttClient::scheduleReconnect()
{
    if (m_stopping || m_reconnect.isActive())
        return;
    m_reconnect.start(m_backoff);
    m_backoff = std::min(m_backoff * 2, m_settings.longestRetry);
}

bool MqttClient::publish(const QString &topic, const QByteArray &payload, bool retain)
{
    if (!m_connected)
        return false;
    const int rc = mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), int(payload.size()),
                                     payload.constData(), QoS, retain);
    updateWriteWatch();
    if (rc != MOSQ_ERR_SUCCESS)
        warn(QStringLiteral("publish"), QStringLiteral("could not publish to %1: %2").arg(topic, libraryError(rc)));
    return rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::subscribe(const QString &filter)
{
    if (!m_connected)
        return false;
    int mid = 0;
    const int rc = mosquitto_subscribe(m_mosq, &mid, filter.toUtf8().constData(), QoS);
    updateWriteWatch();
    if (rc != MOSQ_ERR_SUCCESS) {
        warn(QStringLiteral("subscribe"), QStringLiteral("could not subscribe to %1: %2").arg(filter, libraryError(rc)));
        return false;
    }
    m_pendingSubscriptions.insert(mid, filter);
    return true;
}

// The DISCONNECT waits for the final message's acknowledgement: closing the socket while the
// broker's acknowledgements of earlier messages are still unread makes the system reset the
// connection, the broker may lose the DISCONNECT with it, and it then sends the last will too.
void MqttClient::stop(const QString &finalTopic, const QByteArray &finalPayload, std::function<void()> done)
{
    m_stopDone = std::move(done);
    m_reconnect.stop();
    ++m_attempt; // a lookup under way connects nothing
    if (!m_connected) {
        m_stopping = true;
        finishStop();
        return;
    }
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, finalTopic.toUtf8().constData(), int(finalPayload.size()),
                                     finalPayload.constData(), QoS, true);
    m_stopping = true;
    m_stopBound.start();
    if (rc != MOSQ_ERR_SUCCESS) {
        disconnectNow();
        return;
    }
    m_finalMessage = mid;
    updateWriteWatch();
    m_disconnectBound.start();
}

void MqttClient::disconnectNow()
{
    m_disconnectBound.stop();
    if (!m_mosq || !m_connected)
        return;
    m_connected = false;
    mosquitto_loop_read(m_mosq, PacketsPerRead); // what has come is read, so that the close is no reset
    if (!m_mosq || mosquitto_disconnect(m_mosq) != MOSQ_ERR_SUCCESS) {
        finishStop();
        return;
    }
    updateWriteWatch();
}

void MqttClient::finishStop()
{
    m_stopBound.stop();
    closeSession();
    m_connected = false;
    if (auto done = std::move(m_stopDone)) {
        m_stopDone = nullptr;
        done();
    }
}

void MqttClient::onConnect(mosquitto *, void *self, int rc)
{
    auto *client = static_cast<MqttClient *>(self);
    if (rc != 0) {
        // The broker refused (bad credentials, client id): the library closes the connection.
        client->warn(QStringLiteral("refused"), QStringLiteral("the broker refused the connection: %1")
                                                    .arg(QString::fromLocal8Bit(mosquitto_connack_string(rc))));
        return;
    }
    client->m_connected = true;
    client->m_connectedFor.start();
    if (const std::optional<qint64> heldBack = client->m_logLimiter.admit(QStringLiteral("connected"), client->m_clock.elapsed()))
        qCInfo(lcMqtt).noquote() << withHeldBack(QStringLiteral("connected to the broker at %1:%2")
                                                     .arg(client->m_settings.host)
                                                     .arg(client->m_settings.port),
                                                 *heldBack);
    emit client->connected();
}

void MqttClient::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *client = static_cast<MqttClient *>(self);
    // The library has closed the socket: its notifiers must not watch the number any longer.
    client->dropSocket();
    if (client->m_stopping) {
        QTimer::singleShot(0, client, &MqttClient::finishStop);
        return;
    }
    // Called from inside a loop call; the loss is handled once that call has returned.
    const QString why = rc == 0 ? QStringLiteral("disconnected") : libraryError(rc);
    QTimer::singleShot(0, client, [client, why] { client->lost(why); });
}

void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *client = static_cast<MqttClient *>(self);
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    emit client->messageReceived(QString::fromUtf8(message->topic), payload, message->retain);
}

void MqttClient::onPublish(mosquitto *, void *self, int mid)
{
    auto *client = static_cast<MqttClient *>(self);
    if (client->m_stopping && mid == client->m_finalMessage)
        QTimer::singleShot(0, client, &MqttClient::disconnectNow); // outside the library's loop call
}

void MqttClient::onSubscribe(mosquitto *, void *self, int mid, int count, const int *granted)
{
    auto *client = static_cast<MqttClient *>(self);
    const QString filter = client->m_pendingSubscriptions.take(mid);
    if (filter.isEmpty())
        return;
    const bool refused = count < 1 || granted[0] == RefusedSubscription || granted[0] > 2;
    if (refused)
        emit client->subscriptionRefused(filter);
}

} // namespace relay::busd
