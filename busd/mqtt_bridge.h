#pragma once

#include "busd/mqtt_client.h"
#include "busd/mqtt_config.h"
#include "busd/mqtt_topics.h"
#include "busd/interlock.h"
#include "busd/relay_control.h"

#include <QHash>
#include <QObject>
#include <QSet>

namespace relay::busd {

// Joins the broker and the bus: commands heard on the set topics go to the interlock (pulses
// and groups), states and availabilities the bus confirmed go to the broker, and Home Assistant is
// told of every channel. What the broker should hold is sent again after each connection.
//
// Discovery entries of this node for stations no longer configured are found among the retained
// entries the broker hands over at each connection and withdrawn there, so nothing needs to be
// kept on disk across restarts.
class MqttBridge : public QObject
{
    Q_OBJECT
public:
    MqttBridge(const MqttConfig &config, MqttClient &client, RelayControl &bus, Interlock &interlock,
               QObject *parent = nullptr);

    // The configured stations changed (a reload): discovery for new ones, withdrawal for gone ones.
    void stationsChanged();

    QString nodeAvailabilityTopic() const { return m_topics.nodeAvailability(); }

private:
    void onConnected();
    void onMessage(const QString &topic, const QByteArray &payload, bool retained);
    void onSet(const QString &topic, const QByteArray &payload, bool retained);
    void onDiscoveryEntry(const QString &topic, const QByteArray &payload, bool retained);
    void onChannelConfirmed(int station, int channel, bool on);
    void onStationAvailability(int station, bool online);
    void publishDiscovery();
    void withdrawDiscovery(int station);
    bool isConfigured(int station) const;
    void logOnce(const QString &key, const QString &message);

    MqttConfig m_config;
    Topics m_topics;
    MqttClient &m_client;
    RelayControl &m_bus;
    Interlock &m_interlock;
    QHash<ChannelId, bool> m_states;   // last confirmed state of each channel
    QHash<int, bool> m_availability;   // last availability of each station
    QList<int> m_announced;            // stations whose discovery was published
    QSet<QString> m_logged;            // what was already logged once
};

} // namespace relay::busd
