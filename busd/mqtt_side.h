#pragma once

#include "busd/clock.h"
#include "busd/mqtt_config.h"
#include "busd/pulse_interlock.h"
#include "busd/relay_control.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace relay::busd {

class MqttBridge;
class MqttClient;

// The service's automation side, built from its [mqtt] and [interlock] sections: pulses and
// interlocks always (they guard Modbus TCP clients too), the broker connection when the
// configuration has an [mqtt] section (mqtt then holds what parseMqttSection gave). The service calls start() once the bus is up, hands writeFilter() to its Modbus TCP
// server, and calls stop() on SIGTERM, exiting once done() is called.
class MqttSide : public QObject
{
    Q_OBJECT
public:
    MqttSide(std::optional<MqttConfig> mqtt, InterlockConfig interlock, RelayControl &bus,
             Clock *clock = nullptr, QObject *parent = nullptr);
    ~MqttSide() override;

    void start();
    // Ends every pulse (the channel off), tells the broker this node is offline, then done().
    void stop(std::function<void()> done);
    // After a reload that changed the stations.
    void stationsChanged();
    // A reload's [mqtt] section: the same changes nothing; another broker, other credentials or
    // other names connect anew (the old connection told offline and closed first), and names
    // given up have their discovery entries and retained messages withdrawn. Nothing: the
    // broker is told offline and left.
    void adopt(const std::optional<MqttConfig> &mqtt);

    PulseInterlock::WriteFilter writeFilter();
    PulseInterlock &keeper() { return *m_keeper; }

private:
    void build(const MqttConfig &config);
    void retireConnection(bool withdrawDiscovery, bool withdrawRetained);

    RelayControl &m_bus;
    std::unique_ptr<QtClock> m_ownClock;
    std::unique_ptr<PulseInterlock> m_keeper;
    std::optional<MqttConfig> m_mqtt;
    std::unique_ptr<MqttClient> m_client;
    std::unique_ptr<MqttBridge> m_bridge;
    std::unique_ptr<MqttBridge> m_retiredBridge; // what it knew goes to the next bridge
    int m_retiring = 0;   // old connections still saying goodbye; the new one waits for them
    bool m_started = false;
    bool m_stopping = false;
};

} // namespace relay::busd
