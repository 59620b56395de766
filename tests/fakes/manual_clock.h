#pragma once

#include "busd/clock.h"

#include <map>
#include <optional>
#include <utility>

// A clock that moves only when a test says so; timers fire in time order as it passes them.
class ManualClock : public relay::busd::Clock
{
public:
    qint64 nowMs() const override { return m_now; }

    TimerId callAfter(qint64 ms, std::function<void()> fn) override
    {
        const TimerId id = m_nextId++;
        m_timers.emplace(std::make_pair(m_now + std::max<qint64>(0, ms), id), std::move(fn));
        return id;
    }

    void cancel(TimerId id) override
    {
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
            if (it->first.second == id) {
                m_timers.erase(it);
                return;
            }
        }
    }

    // Moves the clock on by ms, firing every timer due on the way (also those they start).
    void advance(qint64 ms)
    {
        const qint64 until = m_now + ms;
        while (!m_timers.empty() && m_timers.begin()->first.first <= until) {
            auto first = m_timers.begin();
            m_now = first->first.first;
            auto fn = std::move(first->second);
            m_timers.erase(first);
            fn();
        }
        m_now = until;
    }

    bool idle() const { return m_timers.empty(); }
    // When the first timer is due; nothing when none runs.
    std::optional<qint64> nextDue() const
    {
        return m_timers.empty() ? std::nullopt : std::optional<qint64>(m_timers.begin()->first.first);
    }

private:
    qint64 m_now = 0;
    TimerId m_nextId = 1;
    std::map<std::pair<qint64, TimerId>, std::function<void()>> m_timers; // (due, id): ties in start order
};
