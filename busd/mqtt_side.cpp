#include "busd/mqtt_side.h"

#include "busd/mqtt_bridge.h"
#include "busd/mqtt_client.h"
#include "busd/mqtt_log.h"

#include <QPointer>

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
    : QObject(parent), m_bus(bus), m_mqtt(std::move(mqtt))
{
    if (!clock) {
        m_ownClock = std::make_unique<QtClock>();
        clock = m_ownClock.get();
    }
    m_keeper = std::make_unique<PulseInterlock>(bus, *clock, std::move(interlock));
    buildClient();
}

void MqttSide::buildClient()
{
    if (!m_mqtt)
        return;
    const Topics topics{m_mqtt->prefix, m_mqtt->node, m_mqtt->discoveryPrefix};
    m_client = std::make_unique<MqttClient>(clientSettings(*m_mqtt, topics.nodeAvailability()));
    m_bridge = std::make_unique<MqttBridge>(*m_mqtt, *m_client, m_bus, *m_keeper);
}

MqttSide::~MqttSide() = default;

void MqttSide::start()
{
    m_started = true;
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

void MqttSide::adopt(const std::optional<MqttConfig> &mqtt)
{
    if (m_stopping)
        return;
    if (m_mqtt.has_value() == mqtt.has_value() && (!mqtt || sameMqttConfig(*m_mqtt, *mqtt))) {
        stationsChanged();
        return;
    }
    m_mqtt = mqtt;
    qCInfo(lcMqtt, "%s", m_mqtt ? "reload: connecting to the broker again with the new [mqtt] settings"
                               : "reload: no [mqtt] section any more: leaving the broker");
    replaceClient();
}

// The new connection is made once the old one has told the broker this node is offline, so that
// the broker never hears the old "offline" after the new "online".
void MqttSide::replaceClient()
{
    const QString finalTopic = m_bridge ? m_bridge->nodeAvailabilityTopic() : QString();
    m_bridge.reset();
    MqttClient *old = m_client.release();
    if (!old && m_leaving)
        return; // the connection still leaving makes the new one, with the settings of now
    const auto connectNew = [self = QPointer(this)] {
        if (!self || self->m_stopping || self->m_client)
            return;
        self->buildClient();
        if (self->m_client && self->m_started)
            self->m_client->start();
    };
    if (!old) {
        connectNew();
        return;
    }
    old->setParent(this);
    m_leaving = old;
    old->stop(finalTopic, QByteArrayLiteral("offline"), [old, connectNew] {
        old->deleteLater();
        connectNew();
    });
}

PulseInterlock::WriteFilter MqttSide::writeFilter()
{
    return m_keeper->writeFilter();
}

} // namespace relay::busd
