/*
 * Wraps another port component, forwards calls to it and copies the bytes passing through Output
 * and Input into a traffic log. After each logged block and each retry tick, tellLosses checks the
 * log: pending lines arm a timer that flushes again, and a changed loss count is signalled.
 */
#include "port/logging_comm.h"

namespace relay {

LoggingComm::LoggingComm(MSComm *port, std::unique_ptr<TrafficLog> log, QObject *parent)
    : MSComm(parent), m_port(port), m_log(std::move(log))
{
    // As a child, the port is deleted by the QObject base, after this class's own members.
    m_port->setParent(this);
    connect(m_port, &MSComm::OnComm, this, &MSComm::OnComm);
    // Lines a full pipe could not take yet go on once it has room, also when traffic stops.
    m_retry.setSingleShot(true);
    m_retry.setInterval(RetryMs);
    // A single-shot timer is already inactive here, so tellLosses can start it again while lines
    // stay pending.
    connect(&m_retry, &QTimer::timeout, this, [this] {
        m_log->flush();
        tellLosses();
    });
    connect(m_port, &MSComm::openingFailed, this, &MSComm::openingFailed);
}

LoggingComm::~LoggingComm() = default;

bool LoggingComm::setCommPort(std::int16_t port) { return m_port->setCommPort(port); }
std::int16_t LoggingComm::CommPort() const { return m_port->CommPort(); }
bool LoggingComm::setSettings(const QString &settings) { return m_port->setSettings(settings); }
QString LoggingComm::Settings() const { return m_port->Settings(); }
bool LoggingComm::setPortOpen(bool open) { return m_port->setPortOpen(open); }
bool LoggingComm::PortOpen() const { return m_port->PortOpen(); }
OpenFailure LoggingComm::lastOpenFailure() const { return m_port->lastOpenFailure(); }
bool LoggingComm::setInputMode(int mode) { return m_port->setInputMode(mode); }
bool LoggingComm::setInputLen(int length) { return m_port->setInputLen(length); }
bool LoggingComm::setInBufferCount(int count) { return m_port->setInBufferCount(count); }
int LoggingComm::InBufferCount() const { return m_port->InBufferCount(); }
bool LoggingComm::setOutBufferCount(int count) { return m_port->setOutBufferCount(count); }
bool LoggingComm::setSThreshold(int threshold) { return m_port->setSThreshold(threshold); }
bool LoggingComm::setRThreshold(int threshold) { return m_port->setRThreshold(threshold); }
int LoggingComm::RThreshold() const { return m_port->RThreshold(); }
int LoggingComm::CommEvent() const { return m_port->CommEvent(); }

// Only what the line took is recorded: a refused request never went out.
bool LoggingComm::Output(const QByteArray &bytes)
{
    const bool written = m_port->Output(bytes);
    if (written) {
        m_log->sent(bytes);
        tellLosses();
    }
    return written;
}

std::optional<QByteArray> LoggingComm::Input()
{
    std::optional<QByteArray> block = m_port->Input();
    if (block && !block->isEmpty()) {
        m_log->received(*block);
        tellLosses();
    }
    return block;
}

void LoggingComm::tellLosses()
{
    // A running timer is left alone: restarting it for each block would keep postponing the flush
    // under steady traffic.
    if (m_log->pending() && !m_retry.isActive())
        m_retry.start();
    if (m_log->lostLines() == m_toldLost)
        return;
    // Stored before emitting, so a slot that calls Output or Input does not announce the same
    // total twice. The signal carries the running total: losses of 3 and then 2 more emit 3 and 5.
    m_toldLost = m_log->lostLines();
    emit logLinesLost(m_toldLost);
}

} // namespace relay
