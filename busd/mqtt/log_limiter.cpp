/*
 * Bounds what is logged and remembered: admit() lets a burst of each kind through per window,
 * withHeldBack() adds the number dropped to a message, and RecentKeys keeps the latest keys.
 */
#include "busd/mqtt/log_limiter.h"

namespace relay::busd {

std::optional<int> LogLimiter::admit(const QString &kind, qint64 nowMs, int burst)
{
    Kind &state = m_kinds[kind];
    if (state.logged == 0 || nowMs - state.windowStart >= m_windowMs) {
        state.windowStart = nowMs;
        state.logged = 0;
    }
    if (state.logged >= burst) {
        ++state.heldBack;
        return std::nullopt;
    }
    ++state.logged;
    // The count outlives its window: with a burst of 2, a third message is held back and the next
    // one admitted returns 1.
    const int heldBack = state.heldBack;
    state.heldBack = 0;
    return heldBack;
}

QString withHeldBack(const QString &message, int heldBack)
{
    if (heldBack <= 0)
        return message;
    return QStringLiteral("%1 (and %2 more like it not logged)").arg(message).arg(heldBack);
}

bool RecentKeys::insert(const QString &key)
{
    const auto found = m_where.constFind(key);
    if (found != m_where.constEnd()) {
        // Moves the key to the newest end; splice() keeps iterators valid, so m_where needs no
        // change.
        m_order.splice(m_order.end(), m_order, *found);
        return false;
    }
    m_order.push_back(key);
    m_where.insert(key, std::prev(m_order.end()));
    while (int(m_order.size()) > m_capacity) {
        m_where.remove(m_order.front());
        m_order.pop_front();
    }
    return true;
}

} // namespace relay::busd
