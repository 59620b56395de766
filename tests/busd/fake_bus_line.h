#pragma once

// A line for the bus service's tests: modules from the simulator's own logic answer after a
// delay, each request is recorded, and the line can be taken away and given back.

#include "busd/busd_service.h"
#include "sim/relay_bus.h"

#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <set>

class FakeBusLine : public relay::busd::ServiceLine
{
public:
    using Outcome = relay::busd::BusOutcome;

    explicit FakeBusLine(const std::vector<std::uint8_t> &modules = {1, 2, 3}) : m_bus(modules) { m_clock.start(); }

    // Stations that stay silent, as a module that is gone.
    std::set<std::uint8_t> silent;
    // Stations whose exchanges never end, as a line that keeps a request for ever.
    std::set<std::uint8_t> stuck;
    // A far end of the test's own in place of the simulator's modules: the reply to a request,
    // or nothing for none.
    std::function<std::optional<relay::Bytes>(const relay::Bytes &request)> farEnd;
    int delayMs = 1;
    QList<relay::Bytes> sent;
    QList<qint64> sentAtMs;
    int overlaps = 0; // exchanges asked for while one was under way
    int starts = 0;

    void start(const relay::busd::BusdConfig &) override { ++starts; }
    void adopt(const relay::busd::BusdConfig &) override {}
    void stop() override { m_up = false; }
    bool isUp() const override { return m_up; }

    void exchange(const relay::Bytes &request, Done done) override
    {
        if (m_done)
            ++overlaps;
        if (!m_up) {
            QTimer::singleShot(0, this, [done] { done({Outcome::LineDown, {}, QStringLiteral("down")}); });
            return;
        }
        sent << request;
        sentAtMs << m_clock.elapsed();
        m_done = std::move(done);
        const int serial = ++m_serial;
        if (stuck.count(request[0]))
            return;
        QTimer::singleShot(delayMs, this, [this, request, serial] {
            if (serial != m_serial || !m_done)
                return;
            Done done = std::move(m_done);
            m_done = nullptr;
            done(answer(request));
        });
    }

    void goDown()
    {
        m_up = false;
        if (Done done = std::move(m_done)) {
            m_done = nullptr;
            done({Outcome::LineDown, {}, QStringLiteral("pulled")});
        }
        emit lineDown(QStringLiteral("pulled"));
    }
    void goUp()
    {
        m_up = true;
        emit lineUp();
    }
    relay::sim::RelayBus &bus() { return m_bus; }
    int countSentTo(std::uint8_t station, std::uint8_t function) const
    {
        int count = 0;
        for (const relay::Bytes &request : sent)
            count += request[0] == station && request[1] == function ? 1 : 0;
        return count;
    }

private:
    Outcome answer(const relay::Bytes &request)
    {
        if (farEnd) {
            const std::optional<relay::Bytes> reply = farEnd(request);
            return reply ? Outcome{Outcome::Reply, *reply, {}} : Outcome{Outcome::NoAnswer, {}, QStringLiteral("no answer")};
        }
        const relay::sim::BusOutcome outcome = m_bus.handle(request);
        if (silent.count(request[0]) || outcome.reply.empty())
            return {Outcome::NoAnswer, {}, QStringLiteral("no answer")};
        return {Outcome::Reply, outcome.reply, {}};
    }

    relay::sim::RelayBus m_bus;
    QElapsedTimer m_clock;
    bool m_up = true;
    Done m_done;
    int m_serial = 0;
};
