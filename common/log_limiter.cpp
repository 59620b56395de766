/*
 * Counts lines per kind and window, so that a flood leaves a few lines and a number. admit opens a
 * window and fills it, while takeCounts closes it for endWindows and endAll. Both zero a count as
 * they hand it out, so it is told once. RecentKeys keeps a list in order of use beside a hash of
 * iterators into it.
 */
#include "common/log_limiter.h"

#include <algorithm>

namespace relay {

std::optional<qint64> LogLimiter::admit(const QString &kind, qint64 nowMs, int burst, const QString &line)
{
    Kind &state = m_kinds[kind];
    // written is 0 for a new or reset kind, whose first line thus opens a window whatever the
    // clock reads. heldBack outlives the rollover: with a burst of 2, five lines in one window
    // give 0, 0 and three times nothing, and the first line after it gives 3.
    if (state.written == 0 || nowMs - state.windowStart >= m_windowMs) {
        state.windowStart = nowMs;
        state.written = 0;
    }
    if (state.written >= burst) {
        ++state.heldBack;
        state.lastHeld = line;
        return std::nullopt;
    }
    ++state.written;
    const qint64 heldBack = state.heldBack;
    state.heldBack = 0;
    return heldBack;
}

QList<LogLimiter::HeldBack> LogLimiter::endWindows(qint64 nowMs)
{
    return takeCounts(nowMs, false);
}

QList<LogLimiter::HeldBack> LogLimiter::endAll()
{
    return takeCounts(0, true);
}

QList<LogLimiter::HeldBack> LogLimiter::takeCounts(qint64 nowMs, bool all)
{
    QList<HeldBack> counts;
    for (auto it = m_kinds.begin(); it != m_kinds.end(); ++it) {
        Kind &state = it.value();
        if (!all && nowMs - state.windowStart < m_windowMs)
            continue;
        if (state.heldBack > 0)
            counts.append({it.key(), state.heldBack, state.lastHeld, m_windowMs});
        // Emptied in place, not erased, which keeps the iterator valid; written at 0 makes the
        // next line open a window.
        state = Kind{};
    }
    std::sort(counts.begin(), counts.end(), [](const HeldBack &a, const HeldBack &b) { return a.kind < b.kind; });
    return counts;
}

std::optional<qint64> LogLimiter::nextCountDue() const
{
    std::optional<qint64> due;
    for (const Kind &state : m_kinds)
        if (state.heldBack > 0)
            due = std::min(due.value_or(state.windowStart + m_windowMs), state.windowStart + m_windowMs);
    return due;
}

QString withHeldBack(const QString &message, qint64 heldBack)
{
    if (heldBack <= 0)
        return message;
    return QStringLiteral("%1 (and %2 more like it not logged)").arg(message).arg(heldBack);
}

QString heldBackLine(qint64 count, qint64 elapsedMs, const QString &last)
{
    // Whole seconds, rounded up: a count of lines held back never reads "in the last 0 s".
    return QStringLiteral("%1 more like it in the last %2 s, the last: %3").arg(count).arg((elapsedMs + 999) / 1000).arg(last);
}

QString heldBackLine(const LogLimiter::HeldBack &held)
{
    return heldBackLine(held.count, held.windowMs, held.last);
}

bool RecentKeys::insert(const QString &key)
{
    const auto found = m_where.constFind(key);
    if (found != m_where.constEnd()) {
        // splice moves the node itself, so the iterator kept in m_where stays valid.
        m_order.splice(m_order.end(), m_order, *found);
        return false;
    }
    m_order.push_back(key);
    m_where.insert(key, std::prev(m_order.end()));
    while (int(m_order.size()) > m_capacity) {
        // The hash entry goes first, as its key is read from the node that pop_front destroys.
        m_where.remove(m_order.front());
        m_order.pop_front();
    }
    return true;
}

} // namespace relay
