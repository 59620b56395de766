/*
 * Passes messages between the MQTT client and the relay bus, driven by the signals of both. A
 * message goes from onMessage to onSet, which checks it step by step before handing a command to
 * the interlock; the result comes back separately, when the bus confirms a channel. Confirmed
 * values are kept in two hashes, which suppress repeats and let onConnected send everything again.
 * Which stations exist is asked of the bus each time, so stationsChanged must be called after the
 * bus has its new list.
 */
#include "busd/mqtt_bridge.h"

#include "busd/mqtt_log.h"

#include "relay_version.h"

namespace relay::busd {

namespace {

constexpr qsizetype MaxLoggedOnce = 1000; // a flood of distinct bad topics cannot grow this without end

// The same words stand as state_on and state_off in discoveryPayload; change both together.
QByteArray stateText(bool on)
{
    return on ? QByteArrayLiteral("ON") : QByteArrayLiteral("OFF");
}

QByteArray availabilityText(bool online)
{
    return online ? QByteArrayLiteral("online") : QByteArrayLiteral("offline");
}

// Keeps the value; true when it is new or differs from what was kept.
template <typename Key>
bool keepChanged(QHash<Key, bool> &kept, const Key &key, bool value)
{
    // An unknown key counts as changed, so a first value of false is reported too.
    const auto known = kept.constFind(key);
    if (known != kept.constEnd() && *known == value)
        return false;
    kept.insert(key, value);
    return true;
}

} // namespace

// Client, bus and interlock are held by reference and must outlive the bridge. It has to exist
// before the client connects, or the first connected signal and the publishing it triggers are
// missed.
MqttBridge::MqttBridge(const MqttConfig &config, MqttClient &client, RelayControl &bus, Interlock &interlock,
                       QObject *parent)
    : QObject(parent),
      m_config(config),
      m_topics{config.prefix, config.node, config.discoveryPrefix},
      m_client(client),
      m_bus(bus),
      m_interlock(interlock)
{
    connect(&m_client, &MqttClient::connected, this, &MqttBridge::onConnected);
    connect(&m_client, &MqttClient::messageReceived, this, &MqttBridge::onMessage);
    connect(&m_bus, &RelayControl::channelConfirmed, this, &MqttBridge::onChannelConfirmed);
    connect(&m_bus, &RelayControl::stationAvailability, this, &MqttBridge::onStationAvailability);
}

// Runs at each connection, not just the first: the client drops what is published while
// disconnected, and its clean session makes the broker forget the subscriptions.
void MqttBridge::onConnected()
{
    // Replaces the retained value on this topic, such as an offline left by the last will.
    m_client.publish(m_topics.nodeAvailability(), availabilityText(true), true);
    for (auto it = m_availability.cbegin(); it != m_availability.cend(); ++it)
        m_client.publish(m_topics.stationAvailability(it.key()), availabilityText(it.value()), true);
    for (auto it = m_states.cbegin(); it != m_states.cend(); ++it)
        m_client.publish(m_topics.state(it.key()), stateText(it.value()), true);
    m_client.subscribe(m_topics.setFilter());
    if (!m_config.discovery)
        return;
    m_client.subscribe(m_topics.discoveryStatus());
    // The broker answers with the retained entries that match; they reach onDiscoveryEntry, which
    // clears those of stations that are gone.
    m_client.subscribe(m_topics.discoveryFilter());
    publishDiscovery();
}

void MqttBridge::onMessage(const QString &topic, const QByteArray &payload, bool retained)
{
    // Home Assistant says online when it starts, and the entries are then sent again. Other
    // payloads on this topic need no action.
    if (topic == m_topics.discoveryStatus()) {
        if (payload.trimmed() == "online")
            publishDiscovery();
        return;
    }
    // Entries of other nodes fail the parse and go on to onSet, which drops them as NotSet because
    // they do not end in /set.
    if (m_config.discovery && parseDiscoveryTopic(m_topics, topic)) {
        onDiscoveryEntry(topic, payload, retained);
        return;
    }
    onSet(topic, payload, retained);
}

// Checks the topic, the station, the retained flag, the payload and the availability, in that
// order, and stops at the first that fails. Faults of the sender are logged once per topic and
// kind, so a client repeating them does not fill the log.
void MqttBridge::onSet(const QString &topic, const QByteArray &payload, bool retained)
{
    const SetTopic set = parseSetTopic(m_topics, topic);
    switch (set.kind) {
    case SetTopic::NotSet:
        return;
    case SetTopic::BadStation:
        logOnce(QStringLiteral("station ") + topic, QStringLiteral("ignored commands on %1: no such station here").arg(topic));
        return;
    case SetTopic::BadChannel:
        logOnce(QStringLiteral("channel ") + topic, QStringLiteral("ignored commands on %1: a module has channels 1 to %2")
                                                        .arg(topic).arg(ChannelCount));
        return;
    case SetTopic::Valid:
        break;
    }
    const ChannelId channel = set.channel;
    // The number is a possible address, but may still belong to no station on this bus.
    if (!isConfigured(channel.station)) {
        logOnce(QStringLiteral("station ") + topic,
                QStringLiteral("ignored commands on %1: station %2 is not on this bus").arg(topic).arg(channel.station));
        return;
    }
    if (retained) {
        // A retained command would be carried out again at every connection.
        logOnce(QStringLiteral("retained ") + topic,
                QStringLiteral("ignored a retained command on %1: commands must not be retained").arg(topic));
        return;
    }
    const std::optional<SwitchCommand> command = parseCommand(payload);
    if (!command) {
        logOnce(QStringLiteral("payload ") + topic,
                QStringLiteral("ignored a command on %1 that is not ON, OFF or PULSE <ms> (1 to %2 ms)")
                    .arg(topic).arg(MaxPulseMs));
        return;
    }
    // A station not heard of yet counts as online, so commands work before its first availability
    // report. This warning is not limited to once, since each time a proper command is lost.
    if (!m_availability.value(channel.station, true)) {
        qCWarning(lcMqtt).noquote() << "command" << payload.trimmed() << "for channel" << channel.text()
                                    << "not carried out: the station is offline";
        return;
    }
    // The outcome may come later, so the callback holds copies of the channel and the text and no
    // pointer to the bridge. It only logs: the new state is published by onChannelConfirmed.
    m_interlock.command(channel, *command, [channel, text = QString::fromLatin1(payload.trimmed())](Interlock::Outcome outcome) {
        if (outcome == Interlock::Outcome::NotConfirmed)
            qCWarning(lcMqtt).noquote() << "command" << text << "for channel" << channel.text()
                                        << "was not confirmed by the module; its state stays as it was";
        else if (outcome == Interlock::Outcome::Dropped)
            qCInfo(lcMqtt).noquote() << "command" << text << "for channel" << channel.text()
                                     << "not carried out: the service is stopping";
    });
}

void MqttBridge::onDiscoveryEntry(const QString &topic, const QByteArray &payload, bool retained)
{
    const std::optional<ChannelId> channel = parseDiscoveryTopic(m_topics, topic);
    // Only what the broker kept from before counts: live copies are this program's own.
    if (!retained || payload.isEmpty() || !channel || isConfigured(channel->station))
        return;
    qCInfo(lcMqtt).noquote() << "withdrawing the discovery entry of channel" << channel->text()
                             << "(station no longer configured)";
    // An empty retained payload makes the broker delete the entry. Should it come back to us, the
    // empty payload stops it above.
    m_client.publish(topic, QByteArray(), true);
}

void MqttBridge::onChannelConfirmed(int station, int channel, bool on)
{
    const ChannelId id{station, channel};
    // Reports for a station already removed are dropped, or they would put back the entries that
    // stationsChanged erased.
    if (channel < 1 || channel > ChannelCount || !isConfigured(station))
        return;
    // The value is kept even if the client is disconnected and publishes nothing; onConnected
    // sends it later.
    if (keepChanged(m_states, id, on))
        m_client.publish(m_topics.state(id), stateText(on), true);
}

void MqttBridge::onStationAvailability(int station, bool online)
{
    if (isConfigured(station) && keepChanged(m_availability, station, online))
        m_client.publish(m_topics.stationAvailability(station), availabilityText(online), true);
}

void MqttBridge::publishDiscovery()
{
    if (!m_config.discovery || !m_client.isConnected())
        return;
    const QList<int> stations = m_bus.stations();
    for (int station : stations) {
        for (int channel = 1; channel <= ChannelCount; ++channel) {
            const ChannelId id{station, channel};
            m_client.publish(m_topics.discoveryConfig(id), discoveryPayload(m_topics, id, QStringLiteral(RELAY_VERSION)), true);
        }
    }
    // Set only after sending, so it names the stations that stationsChanged may have to withdraw.
    // While disconnected it stays as it was.
    m_announced = stations;
}

void MqttBridge::withdrawDiscovery(int station)
{
    for (int channel = 1; channel <= ChannelCount; ++channel)
        m_client.publish(m_topics.discoveryConfig({station, channel}), QByteArray(), true);
}

// The withdrawals compare the old m_announced with the new list, so publishDiscovery, which
// overwrites m_announced, has to come last.
void MqttBridge::stationsChanged()
{
    const QList<int> stations = m_bus.stations();
    for (int station : std::as_const(m_announced)) {
        // Without a connection nothing is withdrawn here; the retained entries handed over at the
        // next connection lead to it instead.
        if (!stations.contains(station) && m_config.discovery && m_client.isConnected())
            withdrawDiscovery(station);
    }
    // Without this, a station that is removed and later returns would be held against its old
    // value, and keepChanged would swallow an equal first report. onConnected would also go on
    // publishing it.
    for (auto it = m_states.begin(); it != m_states.end();) {
        it = stations.contains(it.key().station) ? std::next(it) : m_states.erase(it);
    }
    for (auto it = m_availability.begin(); it != m_availability.end();) {
        it = stations.contains(it.key()) ? std::next(it) : m_availability.erase(it);
    }
    publishDiscovery();
}

bool MqttBridge::isConfigured(int station) const
{
    return m_bus.stations().contains(station);
}

void MqttBridge::logOnce(const QString &key, const QString &message)
{
    if (m_logged.contains(key))
        return;
    if (m_logged.size() >= MaxLoggedOnce) {
        // With 1000 keys held, the next new one brings this last warning and one extra entry. The
        // size is then 1001, so later calls return in silence.
        if (m_logged.size() == MaxLoggedOnce) {
            qCWarning(lcMqtt) << "ignoring further bad commands without saying so";
            m_logged.insert(QString());
        }
        return;
    }
    m_logged.insert(key);
    qCWarning(lcMqtt).noquote() << message;
}

} // namespace relay::busd
