/*
 * Builds the broker client and the bridge when there are settings for them, and passes start, stop
 * and station changes on; without settings both pointers stay null, the first two calls that need
 * them do nothing, and stop() calls done at once.
 */
#include "busd/mqtt_side.h"

#include "busd/mqtt_bridge.h"
#include "busd/mqtt_client.h"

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
    // The broker publishes this will when the connection is lost without a goodbye; stop() hands
    // over the same payload for an orderly exit.
    settings.willPayload = QByteArrayLiteral("offline");
    return settings;
}

} // namespace

MqttSide::MqttSide(std::optional<MqttConfig> mqtt, Interlock &interlock, RelayControl &bus, QObject *parent)
    : QObject(parent)
{
    if (!mqtt)
        return;
    const Topics topics{mqtt->prefix, mqtt->node, mqtt->discoveryPrefix};
    // The client comes first, as the bridge is given a reference to it.
    m_client = std::make_unique<MqttClient>(clientSettings(*mqtt, topics.nodeAvailability()));
    m_bridge = std::make_unique<MqttBridge>(*mqtt, *m_client, bus, interlock);
}

MqttSide::~MqttSide() = default;

void MqttSide::start()
{
    if (m_client)
        m_client->start();
}

void MqttSide::stop(std::function<void()> done)
{
    if (m_stopping)
        return;
    m_stopping = true;
    if (!m_client) {
        done();
        return;
    }
    m_client->stop(m_bridge->nodeAvailabilityTopic(), QByteArrayLiteral("offline"), std::move(done));
}

void MqttSide::stationsChanged()
{
    if (m_bridge)
        m_bridge->stationsChanged();
}

} // namespace relay::busd
