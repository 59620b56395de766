#pragma once

#include <QHash>
#include <QString>

#include <list>
#include <optional>

namespace relay::busd {

// Lines of one kind go to the journal at most Burst times per window; the lines held back are
// counted, and the count goes with the next line of that kind. Callers name a few fixed kinds,
// so the table stays small.
class LogLimiter
{
public:
    static constexpr qint64 DefaultWindowMs = 60000;
    static constexpr int DefaultBurst = 3;

    explicit LogLimiter(qint64 windowMs = DefaultWindowMs, int burst = DefaultBurst) : m_windowMs(windowMs), m_burst(burst) {}

    // Nothing when the line is held back; otherwise how many lines of the kind were held back
    // since the last one logged.
    std::optional<int> admit(const QString &kind, qint64 nowMs) { return admit(kind, nowMs, m_burst); }
    std::optional<int> admit(const QString &kind, qint64 nowMs, int burst);

private:
    struct Kind {
        qint64 windowStart = 0;
        int logged = 0;
        int heldBack = 0;
    };
    qint64 m_windowMs;
    int m_burst;
    QHash<QString, Kind> m_kinds;
};

// The message with the count of lines held back before it, as LogLimiter gives it.
QString withHeldBack(const QString &message, int heldBack);

// The keys seen lately, the oldest forgotten past the capacity: "once per topic" for a set of
// topics that outside clients choose and may make as large as they like.
class RecentKeys
{
public:
    explicit RecentKeys(int capacity) : m_capacity(capacity) {}
    // True when the key was not among the recent ones (it is now, as the newest).
    bool insert(const QString &key);
    int size() const { return int(m_order.size()); }

private:
    int m_capacity;
    std::list<QString> m_order; // oldest first
    QHash<QString, std::list<QString>::iterator> m_where;
};

} // namespace relay::busd
