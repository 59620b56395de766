#pragma once

#include "common/log_limiter.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

struct mosquitto;
struct mosquitto_message;
class QHostInfo;
class QSocketNotifier;
class QThread;

namespace relay::busd {

struct MqttClientSettings {
    QString host; // a name is looked up without blocking, each attempt anew
    quint16 port = 1883;
    QString clientId;
    QString user;
    QString password;
    QString caFile; // TLS when not empty
    int keepaliveSeconds = 30;
    QString willTopic; // retained, QoS 1
    QByteArray willPayload;
    // The pause before the next attempt doubles from the first to the longest; a connection
    // that lasted steadyAfter starts it again from the first.
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{60000};
    std::chrono::milliseconds steadyAfter{60000};
};

// libmosquitto on the Qt event loop: its socket behind notifiers (writing watched only while it
// has something to send), its housekeeping on a timer, connecting without blocking. No thread of
// its own, but for the library's lookup of a TLS broker's name. A lost or unreachable broker is tried again with a growing pause. Each attempt has a
// client object of its own, so that nothing of a failed connection (messages it never got
// acknowledged) is kept: what the broker should hold is published again after each connection.
class MqttClient : public QObject
{
    Q_OBJECT
public:
    explicit MqttClient(MqttClientSettings settings, QObject *parent = nullptr);
    ~MqttClient() override;

    void start();
    // Publishes what the broker should keep after a clean stop (a clean disconnect sends no last
    // will), then disconnects; done() once the broker was told, or after a bound.
    void stop(const QString &finalTopic, const QByteArray &finalPayload, std::function<void()> done);

    bool isConnected() const { return m_connected; }
    // At QoS 1. False when not connected or the library refused.
    bool publish(const QString &topic, const QByteArray &payload, bool retain);
    // The broker's answer comes later: subscriptionRefused when it granted nothing.
    bool subscribe(const QString &filter);

signals:
    void connected();
    void disconnected();
    void messageReceived(const QString &topic, const QByteArray &payload, bool retained);
    void subscriptionRefused(const QString &filter);

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);
    static void onSubscribe(mosquitto *, void *self, int mid, int count, const int *granted);
    static void onPublish(mosquitto *, void *self, int mid);

    bool openSession();
    void closeSession();
    void connectNow();
    void takeLookup(int attempt, const QHostInfo &info);
    void connectTo(const QString &host);
    void connectByNameInBackground();
    void takeConnectResult(int rc);
    void watchSocket();
    void dropSocket();
    void updateWriteWatch();
    void afterLoop(int rc, const char *what);
    void lost(const QString &why);
    void scheduleReconnect();
    void disconnectNow();
    void finishStop();
    void warn(const QString &kind, const QString &message, int burst = LogBurst);

    MqttClientSettings m_settings;
    mosquitto *m_mosq = nullptr; // one for each attempt
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QTimer m_misc;
    QTimer m_reconnect;
    QTimer m_stopBound;
    QTimer m_disconnectBound; // for the final message's acknowledgement
    int m_finalMessage = -1;  // its message id
    std::chrono::milliseconds m_backoff;
    QElapsedTimer m_connectedFor;
    QElapsedTimer m_clock; // for the log limiter
    // Lines of one kind (lost, refused, connected...): three a minute, the rest counted.
    static constexpr qint64 LogWindowMs = 60000;
    static constexpr int LogBurst = 3;
    LogLimiter m_logLimiter{LogWindowMs, LogBurst};
    QHash<int, QString> m_pendingSubscriptions; // message id -> filter
    QThread *m_connectThread = nullptr; // the library's own lookup and connect, under way
    bool m_closeAfterConnect = false;   // the session was given up meanwhile
    int m_attempt = 0;        // a lookup's answer for an older attempt is dropped
    int m_addressTurn = 0;    // a name with several addresses: each attempt takes the next
    bool m_connected = false;
    bool m_stopping = false;
    bool m_settingsRefused = false; // nothing to try again: the settings cannot work
    std::function<void()> m_stopDone;
};

} // namespace relay::busd
