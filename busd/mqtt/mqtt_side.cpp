/*
 * Builds a client and a bridge from the [mqtt] settings and replaces both when a reload changes
 * them. The old pair is retired first: the bridge withdraws what is given up, the client says
 * offline and disconnects, and the retired bridge passes what it knew to its successor in build().
 * A new client starts only after start() was called and once m_retiring is back to 0.
 */
#include "busd/mqtt/mqtt_side.h"

#include "busd/mqtt/mqtt_bridge.h"
#include "busd/mqtt/mqtt_client.h"
#include "busd/mqtt/mqtt_log.h"

namespace relay::busd {

namespace {

MqttClientSettings clientSettings(const MqttConfig &config, const QString &willTopic)
{
    MqttClientSettings settings;
    settings.host = config.host;
    settings.port = config.port;
    settings.clientId = config.clientId;
    settings.user = config.user;
    settings.password = config.password;
    settings.caFile = config.caFile;
    settings.keepaliveSeconds = config.keepaliveSeconds;
    settings.willTopic = willTopic;
    settings.willPayload = QByteArrayLiteral("offline");
    return settings;
}

// Compares the fields that clientSettings copies; one added there belongs here too. The will's
// topic is covered by sameTopics, as it is made from the prefix and the node.
bool sameConnection(const MqttConfig &a, const MqttConfig &b)
{
    return a.host == b.host && a.port == b.port && a.clientId == b.clientId && a.user == b.user
        && a.password == b.password && a.caFile == b.caFile && a.keepaliveSeconds == b.keepaliveSeconds;
}

bool sameTopics(const MqttConfig &a, const MqttConfig &b)
{
    return a.prefix == b.prefix && a.node == b.node && a.discoveryPrefix == b.discoveryPrefix && a.discovery == b.discovery;
}

} // namespace

MqttSide::MqttSide(std::optional<MqttConfig> mqtt, Interlock &interlock, RelayControl &bus, QObject *parent)
    : QObject(parent), m_bus(bus), m_interlock(interlock)
{
    if (mqtt)
        build(*mqtt);
}

// Defined here, where the client and bridge types are complete, as unique_ptr needs for deleting
// them.
MqttSide::~MqttSide() = default;

void MqttSide::build(const MqttConfig &config)
{
    m_mqtt = config;
    const Topics topics{config.prefix, config.node, config.discoveryPrefix};
    m_client = std::make_unique<MqttClient>(clientSettings(config, topics.nodeAvailability()));
    m_bridge = std::make_unique<MqttBridge>(config, *m_client, m_bus, m_interlock);
    if (m_retiredBridge)
        m_bridge->takeKnownFrom(*m_retiredBridge);
    m_retiredBridge.reset();
}

void MqttSide::start()
{
    m_started = true;
    // While an old connection is still leaving, the callback in retireConnection does this
    // instead.
    if (m_client && m_retiring == 0)
        m_client->start();
}

void MqttSide::stop(std::function<void()> done)
{
    // Only the first call counts; the done() of a later one is not called.
    if (m_stopping)
        return;
    m_stopping = true;
    if (!m_client) {
        done();
        return;
    }
    m_client->stop(m_bridge->nodeAvailabilityTopic(), QByteArrayLiteral("offline"), std::move(done));
}

void MqttSide::adopt(const std::optional<MqttConfig> &mqtt)
{
    if (m_stopping)
        return;
    if (m_mqtt && mqtt && sameConnection(*m_mqtt, *mqtt) && sameTopics(*m_mqtt, *mqtt))
        return;
    if (!m_mqtt && !mqtt)
        return;
    if (!mqtt)
        qCInfo(lcMqtt, "the configuration has no [mqtt] section any more: leaving the broker");
    if (m_client) {
        // Entries whose topics stay are replaced in place; the others are emptied.
        const bool entriesGivenUp = mqtt && m_mqtt->discovery
            && (!mqtt->discovery || mqtt->node != m_mqtt->node || mqtt->discoveryPrefix != m_mqtt->discoveryPrefix);
        // A new prefix alone empties the retained topics but keeps the discovery entries. Without
        // a new section both flags are false and nothing is withdrawn.
        const bool treeGivenUp = mqtt && (mqtt->prefix != m_mqtt->prefix || mqtt->node != m_mqtt->node);
        retireConnection(entriesGivenUp, treeGivenUp);
    }
    m_mqtt.reset();
    if (!mqtt) {
        m_retiredBridge.reset(); // what it knew is stale by the time a broker is named again
        return;
    }
    build(*mqtt);
    if (m_started && m_retiring == 0)
        m_client->start();
}

// The old connection says offline and disconnects cleanly before the new one connects, so that
// the broker never sees both under one client id.
void MqttSide::retireConnection(bool withdrawDiscovery, bool withdrawRetained)
{
    // Both withdrawals must come before the client's stop(), while it can still publish.
    if (withdrawDiscovery)
        m_bridge->withdrawAllDiscovery();
    if (withdrawRetained)
        m_bridge->withdrawRetained();
    // Taken out of the unique_ptr, as build() puts the next client there while this one is still
    // disconnecting.
    MqttClient *client = m_client.release();
    client->setParent(this); // gone with this side should it end first
    m_retiredBridge = std::move(m_bridge);
    ++m_retiring;
    const QString availability = m_retiredBridge->nodeAvailabilityTopic();
    // It hands what it knew to the next bridge and must hear nothing more meanwhile.
    QObject::disconnect(&m_bus, nullptr, m_retiredBridge.get(), nullptr);
    QObject::disconnect(client, nullptr, m_retiredBridge.get(), nullptr);
    client->stop(availability, QByteArrayLiteral("offline"), [this, client] {
        // Deleted later because the client itself makes this call.
        client->deleteLater();
        // With several old connections only the last to finish starts the new client. Should
        // done() come before stop() returns, m_client is still empty and adopt() does the start.
        if (--m_retiring == 0 && m_client && m_started && !m_stopping)
            m_client->start();
    });
}

void MqttSide::stationsChanged()
{
    if (m_bridge)
        m_bridge->stationsChanged();
}

} // namespace relay::busd
