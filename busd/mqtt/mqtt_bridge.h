#pragma once

#include "busd/mqtt/mqtt_client.h"
#include "busd/mqtt/mqtt_config.h"
#include "busd/mqtt/mqtt_topics.h"
#include "busd/interlock/interlock.h"
#include "busd/relay_control.h"
#include "common/log_limiter.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>

namespace relay::busd {

// Joins the broker and the bus: commands heard on the set topics go to the interlock (pulses
// and groups), states and availabilities the bus confirmed go to the broker, and Home Assistant is
// told of every channel. What the broker should hold is sent again after each connection.
//
// A station is online only while the line is up and its polls find it; while the line is down
// or not open every station is offline and commands for them are refused.
//
// Discovery entries of this node for stations no longer configured are found among the retained
// entries the broker hands over at each connection and withdrawn there, so nothing needs to be
// kept on disk across restarts.
class MqttBridge : public QObject
{
    Q_OBJECT
public:
    static constexpr int RememberedBadTopics = 1000;

    MqttBridge(const MqttConfig &config, MqttClient &client, RelayControl &bus, Interlock &interlock,
               QObject *parent = nullptr);

    // The configured stations changed (a reload, a scan): discovery for new ones only,
    // withdrawal for gone ones.
    void stationsChanged();
    // Empties every discovery entry this bridge published (their topics are given up).
    void withdrawAllDiscovery();
    // Empties the retained states, the line's and the stations' availability (the prefix or the
    // node is given up); the service's availability is left to say offline.
    void withdrawRetained();
    // What the bus confirmed so far, from the bridge this one replaces.
    void takeKnownFrom(const MqttBridge &other);

    QString nodeAvailabilityTopic() const { return m_topics.nodeAvailability(); }

private:
    void onConnected();
    void onMessage(const QString &topic, const QByteArray &payload, bool retained);
    void onSet(const QString &topic, const QByteArray &payload, bool retained);
    void onDiscoveryEntry(const QString &topic, const QByteArray &payload, bool retained);
    void onChannelConfirmed(int station, int channel, bool on);
    void onStationAvailability(int station, bool online);
    void onLineAvailability(bool up);
    void onSubscriptionRefused(const QString &filter);
    void publishStationAvailability(int station);
    void publishDiscovery(const QList<int> &stations);
    void withdrawDiscovery(int station);
    bool isConfigured(int station) const;
    bool stationOnline(int station) const;
    void logOnce(const QString &key, const QString &message);
    void warnLimited(const QString &kind, const QString &message);

    MqttConfig m_config;
    Topics m_topics;
    MqttClient &m_client;
    RelayControl &m_bus;
    Interlock &m_interlock;
    QHash<ChannelId, bool> m_states;   // last confirmed state of each channel
    QHash<int, bool> m_availability;   // what the polls found of each station since the line is up
    QList<int> m_announced;            // stations whose discovery was published
    RecentKeys m_logged{RememberedBadTopics}; // bad topics lately logged
    LogLimiter m_limiter{60000, 3}; // lines of one kind: three a minute, the rest counted
    QElapsedTimer m_clock;
    bool m_commandsRefused = false;    // the broker refused the subscription to the commands
};

} // namespace relay::busd
