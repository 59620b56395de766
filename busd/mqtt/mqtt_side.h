#pragma once

#include "busd/mqtt/mqtt_config.h"
#include "busd/interlock/interlock.h"
#include "busd/relay_control.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace relay::busd {

class MqttBridge;
class MqttClient;

// The service's broker side, built from its [mqtt] section when the configuration has one (mqtt
// then holds what parseMqttSection gave): commands go to the interlock, which the service owns
// apart. The service calls start() once the bus is up, and stop() on SIGTERM once the interlock
// has ended its pulses, exiting once done() is called.
class MqttSide : public QObject
{
    Q_OBJECT
public:
    MqttSide(std::optional<MqttConfig> mqtt, Interlock &interlock, RelayControl &bus, QObject *parent = nullptr);
    ~MqttSide() override;

    void start();
    // Tells the broker this node is offline, then done().
    void stop(std::function<void()> done);
    // After a reload that changed the stations.
    void stationsChanged();
    // A reload's [mqtt] section: the same changes nothing; another broker, other credentials or
    // other names connect anew (the old connection told offline and closed first), and names
    // given up have their discovery entries and retained messages withdrawn. Nothing: the
    // broker is told offline and left.
    void adopt(const std::optional<MqttConfig> &mqtt);

private:
    void build(const MqttConfig &config);
    void retireConnection(bool withdrawDiscovery, bool withdrawRetained);

    RelayControl &m_bus;
    Interlock &m_interlock;
    std::optional<MqttConfig> m_mqtt;
    std::unique_ptr<MqttClient> m_client;
    std::unique_ptr<MqttBridge> m_bridge;
    std::unique_ptr<MqttBridge> m_retiredBridge; // what it knew goes to the next bridge
    int m_retiring = 0;   // old connections still saying goodbye; the new one waits for them
    bool m_started = false;
    bool m_stopping = false;
};

} // namespace relay::busd
