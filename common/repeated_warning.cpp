/*
 * Says a first warning at once and counts later ones; with no timer here, a count comes out only
 * through a later occurred or restart.
 */
#include "common/repeated_warning.h"

#include "common/log_limiter.h"

namespace relay {

RepeatedWarning::RepeatedWarning(std::chrono::milliseconds interval, Clock clock)
    : m_interval(interval), m_clock(std::move(clock))
{
}

std::chrono::milliseconds RepeatedWarning::steadyClock()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

std::optional<QString> RepeatedWarning::occurred(const QString &text)
{
    if (!m_saidFirst) {
        m_saidFirst = true;
        m_lastSaid = m_clock();
        return text;
    }
    ++m_counted;
    m_lastText = text;
    // The current text is already counted: at 60 s, warnings at 0, 10 and 70 s give the text,
    // nothing, then "2 more like it in the last 70 s".
    if (m_clock() - m_lastSaid < m_interval)
        return std::nullopt;
    return countLine();
}

std::optional<QString> RepeatedWarning::restart()
{
    std::optional<QString> pending = m_counted > 0 ? countLine() : std::nullopt;
    m_saidFirst = false;
    return pending;
}

std::optional<QString> RepeatedWarning::countLine()
{
    const std::chrono::milliseconds now = m_clock();
    const QString line = heldBackLine(m_counted, (now - m_lastSaid).count(), m_lastText);
    m_counted = 0;
    m_lastSaid = now;
    return line;
}

} // namespace relay
