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

    PulseInterlock::WriteFilter writeFilter();
    PulseInterlock &keeper() { return *m_keeper; }

private:
    std::unique_ptr<QtClock> m_ownClock;
    std::unique_ptr<PulseInterlock> m_keeper;
    std::unique_ptr<MqttClient> m_client;
    std::unique_ptr<MqttBridge> m_bridge;
    bool m_stopping = false;
};

} // namespace relay::busd
