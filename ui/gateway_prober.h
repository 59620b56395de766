#pragma once

#include "modbus/network_device.h"
#include "modbus/gateway_probe.h"
#include "line/open_failure.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

namespace relay {

class NetworkLine;

// Connects to a gateway and tells its kind by what answers: first a Modbus TCP read of one
// register, which a converting gateway always answers (an exception for a station it cannot
// reach), then the same read as an RTU frame, which a module behind a transparent gateway
// answers. Each waits its reply wait; nothing blocks. The connection is let go at the end.
class GatewayProber : public QObject
{
    Q_OBJECT
public:
    struct Timing {
        std::chrono::milliseconds connect;
        std::chrono::milliseconds modbusTcpWait; // for the Modbus TCP reply; 0: no probe, only the connection
        std::chrono::milliseconds rtuWait;       // for the module's RTU reply
    };
    // The waits of the line policy for a read at baud.
    static Timing timingFor(int baud);

    explicit GatewayProber(QObject *parent = nullptr);
    ~GatewayProber() override;

    // Starts on host and port (the device's mode is not used: the probe finds it). False with
    // the reason when the network module cannot be loaded.
    bool start(const NetworkDevice &device, std::uint8_t station, const Timing &timing, QString *problem);
    OpenFailure failure() const { return m_failure; }

signals:
    // The connection could not be made: failure() says why.
    void failed();
    void connected();
    // What answered; ProbeAnswer::None when neither probe got an answer.
    void finished(relay::ProbeAnswer answer);

private:
    enum class Step { Idle, ModbusTcp, Rtu };
    void onConnected();
    void onBytes();
    void onStepTimeout();
    void send(Step step, const Bytes &probe, std::chrono::milliseconds wait);
    void finish(ProbeAnswer answer);

    std::unique_ptr<NetworkLine> m_line;
    QTimer m_stepTimer;
    Timing m_timing{};
    Step m_step = Step::Idle;
    std::uint8_t m_station = 1;
    QByteArray m_received;
    OpenFailure m_failure;
};

} // namespace relay
