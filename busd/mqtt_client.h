#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

struct mosquitto;
struct mosquitto_message;
class QSocketNotifier;

namespace relay::busd {

struct MqttClientSettings {
    QString host;
    quint16 port = 1883;
    QString clientId;
    QString user;
    QString password;
    QString caFile; // TLS when not empty
    int keepaliveSeconds = 30;
    QString willTopic; // retained, QoS 1
    QByteArray willPayload;
};

// libmosquitto on the Qt event loop: its socket behind notifiers (writing watched only while it
// has something to send), its housekeeping on a timer, connecting without blocking. No thread of
// its own. A lost or unreachable broker is tried again with a growing pause, up to half a minute.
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
    bool subscribe(const QString &filter);

signals:
    void connected();
    void disconnected();
    void messageReceived(const QString &topic, const QByteArray &payload, bool retained);

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);

    void connectNow();
    void watchSocket();
    void dropSocket();
    void updateWriteWatch();
    void afterLoop(int rc, const char *what);
    void lost(const QString &why);
    void scheduleReconnect();
    void finishStop();

    MqttClientSettings m_settings;
    mosquitto *m_mosq = nullptr;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QTimer m_misc;
    QTimer m_reconnect;
    QTimer m_stopBound;
    int m_backoffMs;
    bool m_connected = false;
    bool m_started = false;      // connect_async called once: later attempts reconnect
    bool m_stopping = false;
    bool m_reportedUnreachable = false;
    std::function<void()> m_stopDone;
};

} // namespace relay::busd
