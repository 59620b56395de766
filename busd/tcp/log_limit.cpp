/*
 * The first line after a quiet spell starts the timer, and flush(), by timeout or direct call,
 * ends that window and resets its counts.
 */
#include "busd/tcp/log_limit.h"

namespace relay::busd {

LogLimit::LogLimit(Write write, int burst, std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent), m_write(std::move(write)), m_burst(burst), m_interval(interval)
{
    m_window.setSingleShot(true);
    connect(&m_window, &QTimer::timeout, this, &LogLimit::flush);
}

void LogLimit::say(const QString &line)
{
    if (!m_window.isActive())
        m_window.start(m_interval);
    if (m_said < m_burst) {
        ++m_said;
        m_write(line);
        return;
    }
    ++m_held;
    m_lastHeld = line;
}

void LogLimit::flush()
{
    // The seconds round up: 1500 ms gives 2, and 200 ms gives 1, not 0.
    if (m_held > 0)
        m_write(QStringLiteral("%1 more like it in the last %2 s, the last: %3")
                    .arg(m_held)
                    .arg((m_interval.count() + 999) / 1000)
                    .arg(m_lastHeld));
    m_held = 0;
    m_said = 0;
    // After an early call the timer still runs; stopping it lets the next line start a full
    // interval.
    m_window.stop();
}

} // namespace relay::busd
