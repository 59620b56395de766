// The network module: NetworkPort behind the port component's NetworkLine, in a library of its
// own that the port component loads at the first gateway it opens.
#include "line/network_line.h"
#include "line/network_port.h"

namespace relay {
namespace {

class GatewayLine : public NetworkLine
{
public:
    explicit GatewayLine(const Handlers &handlers)
    {
        if (handlers.openFailed)
            QObject::connect(&m_port, &NetworkPort::openFailed, &m_port, handlers.openFailed);
        if (handlers.connectionLost)
            QObject::connect(&m_port, &NetworkPort::connectionLost, &m_port, handlers.connectionLost);
        if (handlers.connected)
            QObject::connect(&m_port, &NetworkPort::connected, &m_port, handlers.connected);
    }

    ~GatewayLine() override { m_port.disconnect(&m_port); }

    QIODevice &device() override { return m_port; }
    void connectTo(const NetworkDevice &device, std::chrono::milliseconds timeout) override { m_port.connectTo(device, timeout); }
    bool isConnecting() const override { return m_port.isConnecting(); }
    bool isConverting() const override { return m_port.isConverting(); }
    OpenFailure failure() const override { return m_port.failure(); }
    void clearInput() override { m_port.clearInput(); }
    void flush() override { m_port.flush(); }
    void setBaudRate(int baud) override { m_port.setBaudRate(baud); }

private:
    NetworkPort m_port;
};

} // namespace
} // namespace relay

extern "C" Q_DECL_EXPORT relay::NetworkLine *relay_make_network_line(const relay::NetworkLine::Handlers &handlers)
{
    return new relay::GatewayLine(handlers);
}
