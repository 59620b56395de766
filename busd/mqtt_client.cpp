/*
 * Drives one libmosquitto client from Qt's event loop. connectNow opens the socket and watchSocket
 * puts notifiers on it; these and a timer call the library's loop functions, whose results all
 * pass through afterLoop. A failure leads to lost, which clears the connection and schedules
 * connectNow again with a growing pause. The static callbacks run inside library calls, so they
 * put off whatever would tear the connection down. Once stop has set m_stopping, the same paths
 * end in finishStop instead of a new attempt.
 */
#include "busd/mqtt_client.h"

#include "busd/mqtt_log.h"

#include <QSocketNotifier>

#include <mosquitto.h>

namespace relay::busd {

namespace {

// The pause doubles from the first value and is capped at the last: 1, 2, 4, 8, 16, then 30
// seconds.
constexpr int FirstReconnectDelayMs = 1000;
constexpr int LastReconnectDelayMs = 30000;
// mosquitto_loop_misc sends the keepalive pings and notices when the broker stops answering, so it
// must run often even on an idle connection.
constexpr int HousekeepingMs = 500;
constexpr int StopBoundMs = 2000;
constexpr int PacketsPerRead = 16;
constexpr int QoS = 1;

// mosquitto_lib_init is not thread safe and is needed once per process; nothing here calls
// mosquitto_lib_cleanup, which would pull the library from under a client still alive.
void initLibrary()
{
    // A static local is initialised once, even if several threads make their first client
    // together.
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
    // Deletion waits for the event loop, so the notifier is switched off now; otherwise it could
    // still fire for a descriptor that is closed or already reused.
    notifier->setEnabled(false);
    notifier.release()->deleteLater(); // it may be the one whose signal is running
}

} // namespace

MqttClient::MqttClient(MqttClientSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_backoffMs(FirstReconnectDelayMs)
{
    initLibrary();
    // A clean session: commands sent while the service was away are not carried out later.
    m_mosq = mosquitto_new(m_settings.clientId.toUtf8().constData(), true, this);
    if (!m_mosq)
        qFatal("libmosquitto could not make a client (out of memory)");
    // Commands and states are small packets that must not wait for Nagle's algorithm to fill a segment.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // The library hands each callback the pointer given to mosquitto_new, which is how the static
    // functions find their object.
    mosquitto_connect_callback_set(m_mosq, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttClient::onDisconnect);
    mosquitto_message_callback_set(m_mosq, &MqttClient::onMessage);
    // Will and credentials travel in the CONNECT packet, so they have to be set before the first
    // connection attempt.
    if (!m_settings.willTopic.isEmpty()) {
        mosquitto_will_set(m_mosq, m_settings.willTopic.toUtf8().constData(), int(m_settings.willPayload.size()),
                           m_settings.willPayload.constData(), QoS, true);
    }
    if (!m_settings.user.isEmpty()) {
        // A null password means that a user name is sent without one, which MQTT tells apart from
        // an empty password.
        mosquitto_username_pw_set(m_mosq, m_settings.user.toUtf8().constData(),
                                  m_settings.password.isEmpty() ? nullptr : m_settings.password.toUtf8().constData());
    }
    m_misc.setInterval(HousekeepingMs);
    connect(&m_misc, &QTimer::timeout, this, [this] { afterLoop(mosquitto_loop_misc(m_mosq), "housekeeping"); });
    m_reconnect.setSingleShot(true);
    connect(&m_reconnect, &QTimer::timeout, this, &MqttClient::connectNow);
    m_stopBound.setSingleShot(true);
    m_stopBound.setInterval(StopBoundMs);
    connect(&m_stopBound, &QTimer::timeout, this, &MqttClient::finishStop);
}

// The notifiers go first, since mosquitto_destroy closes the socket they watch.
MqttClient::~MqttClient()
{
    dropSocket();
    mosquitto_destroy(m_mosq);
}

void MqttClient::start()
{
    if (!m_settings.caFile.isEmpty()) {
        const int rc = mosquitto_tls_set(m_mosq, m_settings.caFile.toUtf8().constData(), nullptr, nullptr, nullptr, nullptr);
        // An unusable CA file ends the start here: no attempt follows, neither without TLS nor
        // later by timer.
        if (rc != MOSQ_ERR_SUCCESS) {
            qCCritical(lcMqtt).noquote() << "cannot use" << m_settings.caFile << "for TLS:" << mosquitto_strerror(rc);
            return;
        }
    }
    qCInfo(lcMqtt).noquote() << QStringLiteral("connecting to the broker at %1:%2%3")
                                    .arg(m_settings.host)
                                    .arg(m_settings.port)
                                    .arg(m_settings.caFile.isEmpty() ? QString() : QStringLiteral(" (TLS)"));
    connectNow();
}

void MqttClient::connectNow()
{
    if (m_stopping)
        return;
    dropSocket();
    // The reconnect call reuses the host, port and keepalive the library kept from the first call.
    const int rc = m_started ? mosquitto_reconnect_async(m_mosq)
                             : mosquitto_connect_async(m_mosq, m_settings.host.toUtf8().constData(), m_settings.port,
                                                       m_settings.keepaliveSeconds);
    if (rc == MOSQ_ERR_INVAL) {
        qCCritical(lcMqtt).noquote() << "cannot connect to the broker:" << mosquitto_strerror(rc);
        return; // trying again would not make the settings better
    }
    m_started = true;
    // An attempt that fails at once goes the same way as a lost connection, so it is retried with
    // the same pauses.
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(QString::fromLocal8Bit(mosquitto_strerror(rc)));
        return;
    }
    // Only the attempt is under way at this point; m_connected stays false until onConnect reports
    // that the broker accepted.
    watchSocket();
    m_misc.start();
}

// Makes new notifiers for each connection, because a new socket may have another number.
void MqttClient::watchSocket()
{
    const int fd = mosquitto_socket(m_mosq);
    if (fd < 0)
        return;
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this,
            [this] { afterLoop(mosquitto_loop_read(m_mosq, PacketsPerRead), "reading"); });
    m_writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    // An idle socket is nearly always writable, so a write notifier left on would fire without
    // end.
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this,
            [this] { afterLoop(mosquitto_loop_write(m_mosq, PacketsPerRead), "writing"); });
    updateWriteWatch();
}

void MqttClient::dropSocket()
{
    releaseNotifier(m_readNotifier);
    releaseNotifier(m_writeNotifier);
}

// Has to follow each library call that may queue or send data; otherwise a queued packet could sit
// unsent. The pointer is null after dropSocket, which a callback may have called meanwhile.
void MqttClient::updateWriteWatch()
{
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

// A failed call while stopping is the expected end of the connection, so it completes the stop and
// starts no reconnect.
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
    lost(QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(mosquitto_strerror(rc))));
}

void MqttClient::lost(const QString &why)
{
    // The usual case: a loop call fails and onDisconnect has queued its own lost. The direct call
    // starts the timer, and the queued one finds it running and returns, so the pause is not
    // doubled twice.
    if (m_reconnect.isActive())
        return; // told twice: by the failed loop call and by the library's callback
    dropSocket();
    m_misc.stop();
    const bool wasConnected = m_connected;
    // Cleared before the signal, so that a slot that publishes gets false at once.
    m_connected = false;
    if (wasConnected) {
        qCWarning(lcMqtt).noquote() << "lost the broker (" + why + "); trying again";
        emit disconnected();
    } else if (!m_reportedUnreachable) {
        qCWarning(lcMqtt).noquote() << "cannot reach the broker (" + why + "); trying again, less often as it stays away";
        // One message covers a whole outage; only an accepted connection clears the flag.
        m_reportedUnreachable = true;
    }
    scheduleReconnect();
}

void MqttClient::scheduleReconnect()
{
    if (m_stopping || m_reconnect.isActive())
        return;
    m_reconnect.start(m_backoffMs);
    // The doubled value is for the next attempt: the first waits 1000 ms and leaves 2000 behind.
    // onConnect sets it back.
    m_backoffMs = std::min(m_backoffMs * 2, LastReconnectDelayMs);
}

bool MqttClient::publish(const QString &topic, const QByteArray &payload, bool retain)
{
    // Nothing is queued for later; a caller that needs the value at the broker must publish again
    // after connected().
    if (!m_connected)
        return false;
    const int rc = mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), int(payload.size()),
                                     payload.constData(), QoS, retain);
    updateWriteWatch();
    if (rc != MOSQ_ERR_SUCCESS)
        qCWarning(lcMqtt).noquote() << "could not publish to" << topic << ":" << mosquitto_strerror(rc);
    // True means that the library took the message, not that the broker has confirmed it.
    return rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::subscribe(const QString &filter)
{
    if (!m_connected)
        return false;
    const int rc = mosquitto_subscribe(m_mosq, nullptr, filter.toUtf8().constData(), QoS);
    updateWriteWatch();
    if (rc != MOSQ_ERR_SUCCESS)
        qCWarning(lcMqtt).noquote() << "could not subscribe to" << filter << ":" << mosquitto_strerror(rc);
    return rc == MOSQ_ERR_SUCCESS;
}

// The final message is handed over before the disconnect, so it leaves first. m_stopping is set
// before mosquitto_disconnect because the callbacks and loop results that follow depend on it.
void MqttClient::stop(const QString &finalTopic, const QByteArray &finalPayload, std::function<void()> done)
{
    m_stopDone = std::move(done);
    m_reconnect.stop();
    // Without a connection the final message is not sent, and done runs before stop returns.
    if (!m_connected) {
        m_stopping = true;
        finishStop();
        return;
    }
    publish(finalTopic, finalPayload, true);
    m_stopping = true;
    mosquitto_disconnect(m_mosq);
    updateWriteWatch();
    // Covers a broker that no longer reacts: after 2000 ms the stop finishes anyway.
    m_stopBound.start();
}

void MqttClient::finishStop()
{
    m_stopBound.stop();
    m_misc.stop();
    dropSocket();
    m_connected = false;
    // The bound timer, a loop result and onDisconnect can each lead here. done is moved out and
    // the member cleared before the call, so it runs only once; a moved-from std::function is not
    // certain to be empty.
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
        qCWarning(lcMqtt).noquote() << "the broker refused the connection:" << mosquitto_connack_string(rc);
        // Keeps lost from adding a second message about an unreachable broker to the refusal just
        // logged.
        client->m_reportedUnreachable = true;
        return;
    }
    // Set before the signal, because slots publish and subscribe straight away and would otherwise
    // get false.
    client->m_connected = true;
    client->m_backoffMs = FirstReconnectDelayMs;
    client->m_reportedUnreachable = false;
    qCInfo(lcMqtt).noquote() << QStringLiteral("connected to the broker at %1:%2").arg(client->m_settings.host).arg(client->m_settings.port);
    emit client->connected();
}

void MqttClient::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *client = static_cast<MqttClient *>(self);
    // The library has closed the socket: its notifiers must not watch the number any longer.
    client->dropSocket();
    if (client->m_stopping) {
        // Deferred so that done, which may destroy this client, does not run inside a library
        // call.
        QTimer::singleShot(0, client, &MqttClient::finishStop);
        return;
    }
    // Called from inside a loop call; the loss is handled once that call has returned.
    const QString why = rc == 0 ? QStringLiteral("disconnected") : QString::fromLocal8Bit(mosquitto_strerror(rc));
    // With the client as context object, the queued call is dropped if the client is destroyed
    // first.
    QTimer::singleShot(0, client, [client, why] { client->lost(why); });
}

void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *client = static_cast<MqttClient *>(self);
    // The library frees the message after the callback, so the bytes are copied. A message without
    // payload gives an empty array.
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    emit client->messageReceived(QString::fromUtf8(message->topic), payload, message->retain);
}

} // namespace relay::busd
