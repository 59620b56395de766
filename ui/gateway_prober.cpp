/*
 * Probes one gateway connection in two timed steps and reports which framing got an answer. Once
 * the line connects, a Modbus TCP read goes out; if its wait runs out, the same connection carries
 * an RTU read. Incoming bytes are collected and tested against the current step only, and a match
 * or the second timeout ends the probe. The step is the shared state: Idle means that no result is
 * due, so late events end in nothing.
 */
#include "ui/gateway_prober.h"

#include "common/log_categories.h"
#include "modbus/line_policy.h"
#include "line/network_line.h"

namespace relay {
namespace {

const std::uint8_t *data(const QByteArray &bytes) { return reinterpret_cast<const std::uint8_t *>(bytes.constData()); }

// A read of one register: station, function, byte count, two bytes, CRC.
constexpr std::size_t ProbeReplySize = 7;
// Station and function, then two bytes each for register address, count and CRC: 1 + 1 + 2 + 2 + 2
// = 8.
constexpr std::size_t ProbeRequestSize = 8;

} // namespace

GatewayProber::Timing GatewayProber::timingFor(int baud)
{
    return {NetworkLine::DefaultConnectTimeout,
            replyWait(baud, ProbeRequestSize, ProbeReplySize, Transport::ConvertingGateway),
            replyWait(baud, ProbeRequestSize, ProbeReplySize, Transport::TransparentGateway)};
}

GatewayProber::GatewayProber(QObject *parent) : QObject(parent)
{
    m_stepTimer.setSingleShot(true);
    connect(&m_stepTimer, &QTimer::timeout, this, &GatewayProber::onStepTimeout);
}

GatewayProber::~GatewayProber()
{
    // The line is the first member declared and so the last destroyed; its device must not call
    // onBytes() once the timer and buffer are gone.
    if (m_line)
        m_line->device().disconnect(this);
}

bool GatewayProber::start(const NetworkDevice &device, std::uint8_t station, const Timing &timing, QString *problem)
{
    m_line.reset();
    m_stepTimer.stop();
    m_step = Step::Idle;
    m_station = station;
    m_timing = timing;
    QString missing;
    m_line = makeNetworkLine({[this] {
                                  // Copied before the signal, so failure() already holds the cause
                                  // when a slot asks.
                                  m_failure = m_line->failure();
                                  emit failed();
                              },
                              [this](const QString &) { finish(ProbeAnswer::None); },
                              [this] { onConnected(); }},
                             missing);
    if (!m_line) {
        if (problem)
            *problem = missing;
        return false;
    }
    connect(&m_line->device(), &QIODevice::readyRead, this, &GatewayProber::onBytes);
    // The bytes pass as they are: each probe is written in its own form.
    NetworkDevice raw = device;
    raw.mode = NetworkDevice::Mode::Transparent;
    m_line->connectTo(raw, timing.connect);
    return true;
}

void GatewayProber::onConnected()
{
    emit connected();
    // Set before the zero-wait exit, since finish() reports nothing while the step is Idle.
    m_step = Step::ModbusTcp;
    if (m_timing.modbusTcpWait.count() <= 0) {
        finish(ProbeAnswer::None);
        return;
    }
    send(Step::ModbusTcp, modbusTcpProbe(m_station), m_timing.modbusTcpWait);
}

void GatewayProber::send(Step step, const Bytes &probe, std::chrono::milliseconds wait)
{
    m_step = step;
    // Bytes left from the Modbus TCP step must not count towards the RTU reply.
    m_received.clear();
    m_line->clearInput();
    m_line->device().write(reinterpret_cast<const char *>(probe.data()), qint64(probe.size()));
    m_line->flush();
    m_stepTimer.start(wait);
}

void GatewayProber::onBytes()
{
    // A reply may come in pieces, so the whole collection is tested each time; without a match the
    // timer keeps running.
    m_received.append(m_line->device().readAll());
    const auto size = std::size_t(m_received.size());
    if (m_step == Step::ModbusTcp && answerToModbusTcpProbe(data(m_received), size, m_station) == ProbeAnswer::ModbusTcp)
        finish(ProbeAnswer::ModbusTcp);
    else if (m_step == Step::Rtu && answerToRtuProbe(data(m_received), size, m_station) == ProbeAnswer::Rtu)
        finish(ProbeAnswer::Rtu);
}

void GatewayProber::onStepTimeout()
{
    if (m_step == Step::ModbusTcp) {
        qCDebug(lcNetwork) << "no Modbus TCP reply to the probe;" << m_received.size() << "other bytes; trying RTU";
        send(Step::Rtu, rtuProbe(m_station), m_timing.rtuWait);
        return;
    }
    finish(ProbeAnswer::None);
}

void GatewayProber::finish(ProbeAnswer answer)
{
    if (m_step == Step::Idle)
        return;
    // Idle before closing: a close notice that calls finish() again then returns at once, and the
    // result is emitted once.
    m_step = Step::Idle;
    m_stepTimer.stop();
    m_line->device().close();
    emit finished(answer);
}

} // namespace relay
