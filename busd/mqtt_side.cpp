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
    settings.willPayload = QByteArrayLiteral("offline");
    return settings;
}

} // namespace

MqttSide::MqttSide(std::optional<MqttConfig> mqtt, InterlockConfig interlock, RelayControl &bus, Clock *clock,
                   QObject *parent)
    : QObject(parent)
{
    if (!clock) {
        m_ownClock = std::make_unique<QtClock>();
        clock = m_ownClock.get();
    }
    m_keeper = std::make_unique<PulseInterlock>(bus, *clock, std::move(interlock));
    if (!mqtt)
        return;
    const Topics topics{mqtt->prefix, mqtt->node, mqtt->discoveryPrefix};
    m_client = std::make_unique<MqttClient>(clientSettings(*mqtt, topics.nodeAvailability()));
    m_bridge = std::make_unique<MqttBridge>(*mqtt, *m_client, bus, *m_keeper);
}

MqttSide::~MqttSide() = default;

void MqttSide::start()
{
    m_keeper->start();
    if (m_client)
        m_client->start();
}

void MqttSide::stop(std::function<void()> done)
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_keeper->stopAll([this, done = std::move(done)]() mutable {
        if (!m_client) {
            done();
            return;
        }
        m_client->stop(m_bridge->nodeAvailabilityTopic(), QByteArrayLiteral("offline"), std::move(done));
    });
}

void MqttSide::stationsChanged()
{
    if (m_bridge)
        m_bridge->stationsChanged();
}

PulseInterlock::WriteFilter MqttSide::writeFilter()
{
    return m_keeper->writeFilter();
}

} // namespace relay::busd
