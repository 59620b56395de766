/*
 * Carries commands from the set topics to the interlock and brings what the bus confirms back to
 * the broker as retained messages. A command goes through onMessage and onSet, which checks topic,
 * station, retain flag, payload, line and station availability in that order; a new state is
 * published only once the bus reports it to onChannelConfirmed. m_states and m_availability are
 * updated whether or not the broker is connected, and onConnected sends from them what the broker
 * should hold. m_announced keeps the station list last taken from the bus, against which
 * stationsChanged works out what came and went.
 */
#include "busd/mqtt/mqtt_bridge.h"

#include "busd/mqtt/mqtt_log.h"

#include "relay_version.h"

namespace relay::busd {

namespace {

constexpr int BadCommandBurst = 20; // distinct bad topics told per minute; the rest counted

QByteArray stateText(bool on)
{
    return on ? QByteArrayLiteral("ON") : QByteArrayLiteral("OFF");
}

QByteArray availabilityText(bool online)
{
    return online ? QByteArrayLiteral("online") : QByteArrayLiteral("offline");
}

QByteArray lineText(bool up)
{
    return up ? QByteArrayLiteral("up") : QByteArrayLiteral("down");
}

// Keeps the value; true when it is new or differs from what was kept.
template <typename Key>
bool keepChanged(QHash<Key, bool> &kept, const Key &key, bool value)
{
    // An absent key counts as a change, so the first value is reported even when it is false: with
    // nothing kept, false returns true, a second false returns false.
    const auto known = kept.constFind(key);
    if (known != kept.constEnd() && *known == value)
        return false;
    kept.insert(key, value);
    return true;
}

} // namespace

MqttBridge::MqttBridge(const MqttConfig &config, MqttClient &client, RelayControl &bus, Interlock &interlock,
                       QObject *parent)
    : QObject(parent),
      m_config(config),
      m_topics{config.prefix, config.node, config.discoveryPrefix},
      m_client(client),
      m_bus(bus),
      m_interlock(interlock)
{
    // The limiter's windows are measured on this clock, so it has to run before a slot can log
    // through logOnce or warnLimited.
    m_clock.start();
    connect(&m_client, &MqttClient::connected, this, &MqttBridge::onConnected);
    connect(&m_client, &MqttClient::messageReceived, this, &MqttBridge::onMessage);
    connect(&m_client, &MqttClient::subscriptionRefused, this, &MqttBridge::onSubscriptionRefused);
    connect(&m_bus, &RelayControl::channelConfirmed, this, &MqttBridge::onChannelConfirmed);
    connect(&m_bus, &RelayControl::stationAvailability, this, &MqttBridge::onStationAvailability);
    connect(&m_bus, &RelayControl::lineAvailability, this, &MqttBridge::onLineAvailability);
}

// Every station is told, known or not, so that an "online" the broker kept from before never
// stands for a module nobody has heard since.
void MqttBridge::onConnected()
{
    // A refusal holds for one connection only: the subscriptions are made anew below, and a new
    // refusal must be reported again.
    m_commandsRefused = false;
    m_client.publish(m_topics.nodeAvailability(), availabilityText(true), true);
    m_client.publish(m_topics.line(), lineText(m_bus.lineUp()), true);
    for (const int station : m_bus.stations())
        publishStationAvailability(station);
    for (auto it = m_states.cbegin(); it != m_states.cend(); ++it)
        m_client.publish(m_topics.state(it.key()), stateText(it.value()), true);
    m_client.subscribe(m_topics.setFilter());
    // Taken even when discovery is off, because stationsChanged compares against it to find new
    // stations.
    m_announced = m_bus.stations();
    if (!m_config.discovery)
        return;
    m_client.subscribe(m_topics.discoveryStatus());
    // The retained entries this brings arrive later through onMessage, where onDiscoveryEntry
    // withdraws those of stations that are gone.
    m_client.subscribe(m_topics.discoveryFilter());
    publishDiscovery(m_announced);
}

void MqttBridge::onMessage(const QString &topic, const QByteArray &payload, bool retained)
{
    // Home Assistant says "online" here when it starts, and gets the entries again; other payloads
    // on this topic are dropped and never reach onSet.
    if (topic == m_topics.discoveryStatus()) {
        if (payload.trimmed() == "online")
            publishDiscovery(m_announced);
        return;
    }
    if (m_config.discovery && parseDiscoveryTopic(m_topics, topic)) {
        onDiscoveryEntry(topic, payload, retained);
        return;
    }
    onSet(topic, payload, retained);
}

// Turns one message into an interlock command or drops it. Faults of the message itself are logged
// once per topic and reason, since they would repeat with each message; a line or station that is
// down is a passing condition, so it is limited by time instead.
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
    // Only a payload that parsed as a command gets this far, so the text is fit for the log.
    const QString text = QString::fromLatin1(payload.trimmed());
    if (!m_bus.lineUp()) {
        warnLimited(QStringLiteral("line down"), QStringLiteral("command %1 for channel %2 not carried out: the line is down")
                                                     .arg(text, channel.text()));
        return;
    }
    // A station not yet reported by a poll counts as reachable here, so commands can go out before
    // the first result. stationOnline takes the opposite default and tells the broker offline.
    if (!m_availability.value(channel.station, true)) {
        warnLimited(QStringLiteral("offline"), QStringLiteral("command %1 for channel %2 not carried out: the station is offline")
                                                   .arg(text, channel.text()));
        return;
    }
    // The callback captures copies and not the bridge, so it does not depend on the bridge still
    // existing when the outcome comes. Other outcomes log nothing here.
    m_interlock.command(channel, *command, [channel, text](Interlock::Outcome outcome) {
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
    // An empty retained message makes the broker delete the entry it keeps for the topic.
    m_client.publish(topic, QByteArray(), true);
}

void MqttBridge::onChannelConfirmed(int station, int channel, bool on)
{
    const ChannelId id{station, channel};
    // Checked before anything is kept, since a stray id in m_states would be published again at
    // each connection.
    if (channel < 1 || channel > ChannelCount || !isConfigured(station))
        return;
    // The value is kept even if the publish fails for want of a connection; onConnected sends it
    // later.
    if (keepChanged(m_states, id, on))
        m_client.publish(m_topics.state(id), stateText(on), true);
}

void MqttBridge::onStationAvailability(int station, bool online)
{
    if (isConfigured(station) && keepChanged(m_availability, station, online))
        publishStationAvailability(station);
}

void MqttBridge::onLineAvailability(bool up)
{
    m_client.publish(m_topics.line(), lineText(up), true);
    if (up)
        return; // each station is online again once a poll has found it
    // Forgetting the results makes the next poll result count as new. If station 4 stayed true
    // here, its next "online" would look unchanged to keepChanged and the broker would go on
    // showing offline.
    m_availability.clear();
    for (const int station : m_bus.stations())
        publishStationAvailability(station);
}

void MqttBridge::onSubscriptionRefused(const QString &filter)
{
    // Losing a discovery subscription leaves commands working, so it earns a warning and the
    // service stays online.
    if (filter != m_topics.setFilter()) {
        qCWarning(lcMqtt).noquote() << "the broker refused the subscription to" << filter << "(see its access rules)";
        return;
    }
    if (m_commandsRefused)
        return;
    m_commandsRefused = true;
    qCCritical(lcMqtt).noquote() << "the broker refused the subscription to" << filter
                                 << ": no command can reach this service (see the broker's access rules); its availability"
                                 << m_topics.nodeAvailability() << "says offline";
    // Replaces the "online" that onConnected published before the broker answered the
    // subscription.
    m_client.publish(m_topics.nodeAvailability(), availabilityText(false), true);
}

void MqttBridge::publishStationAvailability(int station)
{
    m_client.publish(m_topics.stationAvailability(station), availabilityText(stationOnline(station)), true);
}

bool MqttBridge::stationOnline(int station) const
{
    return m_bus.lineUp() && m_availability.value(station, false);
}

void MqttBridge::publishDiscovery(const QList<int> &stations)
{
    if (!m_config.discovery || !m_client.isConnected())
        return;
    for (int station : stations) {
        for (int channel = 1; channel <= ChannelCount; ++channel) {
            const ChannelId id{station, channel};
            m_client.publish(m_topics.discoveryConfig(id), discoveryPayload(m_topics, id, QStringLiteral(RELAY_VERSION)), true);
        }
    }
}

void MqttBridge::withdrawDiscovery(int station)
{
    for (int channel = 1; channel <= ChannelCount; ++channel)
        m_client.publish(m_topics.discoveryConfig({station, channel}), QByteArray(), true);
}

// Goes by m_announced, and does nothing without a connection, so it must be called while the
// client is still connected.
void MqttBridge::withdrawAllDiscovery()
{
    if (!m_config.discovery || !m_client.isConnected())
        return;
    for (int station : std::as_const(m_announced))
        withdrawDiscovery(station);
}

void MqttBridge::withdrawRetained()
{
    if (!m_client.isConnected())
        return;
    m_client.publish(m_topics.line(), QByteArray(), true);
    for (const int station : m_bus.stations())
        m_client.publish(m_topics.stationAvailability(station), QByteArray(), true);
    for (auto it = m_states.cbegin(); it != m_states.cend(); ++it)
        m_client.publish(m_topics.state(it.key()), QByteArray(), true);
}

// Publishes nothing itself: the copied values go out with the next onConnected, so call it before
// this bridge's client connects.
void MqttBridge::takeKnownFrom(const MqttBridge &other)
{
    m_states = other.m_states;
    m_availability = other.m_availability;
}

// Example: with 1 and 2 announced and the bus now at 2 and 3, the entries of 1 are withdrawn, 3
// gets its availability and its entries, and 2 is left alone. Without a connection only the kept
// tables change, and onConnected does the publishing.
void MqttBridge::stationsChanged()
{
    const QList<int> stations = m_bus.stations();
    const bool announcing = m_config.discovery && m_client.isConnected();
    QList<int> added;
    for (int station : stations) {
        if (!m_announced.contains(station))
            added << station;
    }
    for (int station : std::as_const(m_announced)) {
        if (!stations.contains(station) && announcing)
            withdrawDiscovery(station);
    }
    // States of removed stations must go, or onConnected would publish them again; erase returns
    // the next iterator, so the loop does not step past it.
    for (auto it = m_states.begin(); it != m_states.end();) {
        it = stations.contains(it.key().station) ? std::next(it) : m_states.erase(it);
    }
    for (auto it = m_availability.begin(); it != m_availability.end();) {
        it = stations.contains(it.key()) ? std::next(it) : m_availability.erase(it);
    }
    // Replaced only after both comparisons above have used the old list.
    m_announced = stations;
    if (!m_client.isConnected())
        return;
    for (int station : std::as_const(added))
        publishStationAvailability(station);
    publishDiscovery(added);
}

bool MqttBridge::isConfigured(int station) const
{
    return m_bus.stations().contains(station);
}

void MqttBridge::logOnce(const QString &key, const QString &message)
{
    // The key joins the reason and the topic, so one topic can be logged once for each reason. It
    // is remembered even if the limiter then holds the line back; it can be logged again only
    // after newer keys have pushed it out.
    if (!m_logged.insert(key))
        return;
    // The different reasons share one kind, hence one allowance: of 25 new bad topics within a
    // window 20 are logged, and the other five are counted in the next line let through.
    if (const std::optional<qint64> heldBack = m_limiter.admit(QStringLiteral("bad command"), m_clock.elapsed(), BadCommandBurst))
        qCWarning(lcMqtt).noquote() << withHeldBack(message, *heldBack);
}

void MqttBridge::warnLimited(const QString &kind, const QString &message)
{
    if (const std::optional<qint64> heldBack = m_limiter.admit(kind, m_clock.elapsed()))
        qCWarning(lcMqtt).noquote() << withHeldBack(message, *heldBack);
}

} // namespace relay::busd
