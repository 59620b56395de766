#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <list>
#include <optional>

namespace relay {

// Keeps the lines that a far end or a flood can make at will to a few. Lines come in kinds; a
// kind's window opens with its first line and lasts windowMs; the first `burst` lines of a
// window are written, the rest held back and counted. The count is told either with the next
// line written of that kind (admit) or, for a caller with a timer, as its own line once the
// window has ended (endWindows). Time comes in from the caller, in ms of any steady clock.
class LogLimiter
{
public:
    struct HeldBack {
        QString kind;
        qint64 count = 0;
        QString last; // the last line held back
        qint64 windowMs = 0;
    };

    LogLimiter(qint64 windowMs, int burst) : m_windowMs(windowMs), m_burst(burst) {}

    // Nothing when the line is held back; otherwise how many lines of the kind were held back
    // since the last one written and not told by endWindows.
    std::optional<qint64> admit(const QString &kind, qint64 nowMs, const QString &line = {})
    {
        return admit(kind, nowMs, m_burst, line);
    }
    std::optional<qint64> admit(const QString &kind, qint64 nowMs, int burst, const QString &line = {});

    // The kinds whose window has ended by now with lines held back: their counts, which count as
    // told. A kind whose window has ended starts a new one with its next line.
    QList<HeldBack> endWindows(qint64 nowMs);
    // Every count not yet told, as though every window ended now (a server that stops).
    QList<HeldBack> endAll();
    // When the next window with lines held back ends; nothing when no count waits.
    std::optional<qint64> nextCountDue() const;

private:
    struct Kind {
        qint64 windowStart = 0;
        int written = 0;
        qint64 heldBack = 0;
        QString lastHeld;
    };
    QList<HeldBack> takeCounts(qint64 nowMs, bool all);

    qint64 m_windowMs;
    int m_burst;
    QHash<QString, Kind> m_kinds;
};

// "message (and N more like it not logged)": the count told with the next line.
QString withHeldBack(const QString &message, qint64 heldBack);
// "N more like it in the last S s, the last: line": the count told as its own line.
QString heldBackLine(qint64 count, qint64 elapsedMs, const QString &last);
QString heldBackLine(const LogLimiter::HeldBack &held);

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

} // namespace relay
