#pragma once

// relay-busd's safety core on a clock the test moves: the scheduler, the view of the modules and
// the interlock over a line of simulated modules, each exchange taking ExchangeMs. Modbus TCP
// clients are played as the server plays them: judged as they arrive, then queued.

#include "busd/poller/station_poller.h"
#include "busd/bus/bus_scheduler.h"
#include "busd/interlock/interlock.h"
#include "fakes/manual_clock.h"
#include "modbus/modbus.h"
#include "sim/relay_bus.h"

#include <QCoreApplication>

#include <memory>

// The modules are carried out at the end of an exchange; a line that goes away under an exchange
// has carried its request out or not, as the test says. Function 16 is carried out register by
// register, as a module that takes it would.
class ClockedBusLine : public relay::busd::BusLine
{
public:
    using Outcome = relay::busd::BusOutcome;
    struct Write {
        qint64 atMs; // when its request went out
        std::uint8_t unit;
        std::uint16_t reg;
        std::uint16_t value;
    };

    ClockedBusLine(ManualClock &clock, const std::vector<std::uint8_t> &modules, qint64 exchangeMs)
        : m_clock(clock), m_bus(modules), m_exchangeMs(exchangeMs)
    {
    }

    QList<Write> carried; // register writes carried out, for the test to take
    qint64 exchanges = 0;
    int overlaps = 0;     // exchanges asked for while one was under way
    std::function<void(const relay::Bytes &request)> started; // for a test's trace
    std::function<void(const Write &write)> carriedOut;       // as each write is carried out

    bool isUp() const override { return m_up; }

    void exchange(const relay::Bytes &request, Done done) override
    {
        ++exchanges;
        if (m_done)
            ++overlaps;
        const quint64 serial = ++m_serial;
        if (!m_up) {
            m_clock.callAfter(0, [done] { done({Outcome::LineDown, {}, QStringLiteral("down")}); });
            return;
        }
        m_request = request;
        m_startedAt = m_clock.nowMs();
        if (started)
            started(request);
        m_done = std::move(done);
        m_clock.callAfter(m_exchangeMs, [this, serial] {
            if (serial != m_serial || !m_done)
                return;
            Done finished = std::move(m_done);
            m_done = nullptr;
            finished(carryOut(m_request));
        });
    }

    void goDown(bool requestCarriedOut)
    {
        m_up = false;
        abandon(requestCarriedOut, true);
        emit lineDown(QStringLiteral("pulled"));
    }
    void goUp()
    {
        m_up = true;
        emit lineUp();
    }
    // The service that asked is gone (killed): its exchange under way ends unheard.
    void abandon(bool requestCarriedOut, bool tell = false)
    {
        ++m_serial;
        if (!m_done)
            return;
        if (requestCarriedOut)
            carryOut(m_request);
        Done done = std::move(m_done);
        m_done = nullptr;
        if (tell)
            done({Outcome::LineDown, {}, QStringLiteral("pulled")});
    }

    // The module first at that address, wherever it is now.
    bool channelOn(std::size_t module, int channel) const
    {
        return m_bus.module(module).channels()[std::size_t(channel - 1)] == relay::modbus::RelayHigh;
    }
    std::uint8_t addressOf(std::size_t module) const { return m_bus.module(module).address(); }
    std::size_t moduleCount() const { return m_bus.size(); }

private:
    Outcome carryOut(const relay::Bytes &request)
    {
        namespace mb = relay::modbus;
        if (request.size() >= 9 && request[1] == mb::WriteMultipleRegisters)
            return carryOutMultiple(request);
        noteWrite(request);
        const relay::sim::BusOutcome outcome = m_bus.handle(request);
        if (outcome.reply.empty() || !relay::RtuFrame::crcHolds(outcome.reply.data(), outcome.reply.size()))
            return {Outcome::NoAnswer, {}, QStringLiteral("no answer")};
        return {Outcome::Reply, outcome.reply, {}};
    }

    Outcome carryOutMultiple(const relay::Bytes &request)
    {
        const std::uint16_t first = std::uint16_t(request[2] << 8 | request[3]);
        const std::uint16_t count = std::uint16_t(request[4] << 8 | request[5]);
        if (request.size() < 7 + 2 * std::size_t(count) + 2)
            return {Outcome::NoAnswer, {}, QStringLiteral("short")};
        bool answered = false;
        for (std::uint16_t i = 0; i < count; ++i) {
            const std::uint16_t reg = std::uint16_t(first + i);
            const relay::Bytes single = relay::RtuFrame::sealed(
                {request[0], relay::modbus::WriteSingleRegister, std::uint8_t(reg >> 8), std::uint8_t(reg),
                 request[7 + 2 * i], request[8 + 2 * i]}).bytes();
            noteWrite(single);
            answered = !m_bus.handle(single).reply.empty() || answered;
        }
        if (!answered)
            return {Outcome::NoAnswer, {}, QStringLiteral("no answer")};
        return {Outcome::Reply, relay::RtuFrame::sealed(relay::Bytes(request.begin(), request.begin() + 6)).bytes(), {}};
    }

    void noteWrite(const relay::Bytes &request)
    {
        if (request.size() < 6 || request[1] != relay::modbus::WriteSingleRegister)
            return;
        const Write write{m_startedAt, request[0], std::uint16_t(request[2] << 8 | request[3]),
                          std::uint16_t(request[4] << 8 | request[5])};
        if (carriedOut)
            carriedOut(write);
        else
            carried.append(write);
    }

    ManualClock &m_clock;
    relay::sim::RelayBus m_bus;
    qint64 m_exchangeMs;
    bool m_up = true;
    relay::Bytes m_request;
    qint64 m_startedAt = 0;
    Done m_done;
    quint64 m_serial = 0;
};

// One run of the service over the line: what a kill loses and a start builds anew.
struct SafetyService {
    relay::busd::BusScheduler scheduler;
    relay::busd::StationPoller core{scheduler};
    relay::busd::Interlock interlock;

    // With scanLast > 0 the stations come from a scan of scanFirst to scanLast.
    SafetyService(ClockedBusLine &line, ManualClock &clock, const relay::busd::InterlockConfig &config,
                  const QList<int> &stations, const QString &record = {}, int scanFirst = 0, int scanLast = 0)
        : scheduler(line), interlock(core, clock, config)
    {
        interlock.setPulseRecord(record);
        interlock.guard(scheduler, line);
        core.start({stations, scanFirst, scanLast, std::chrono::milliseconds(0)});
        interlock.start();
    }

    // A Modbus TCP client's request, sealed, as the server hands it on; answered() hears the
    // reply the client gets (the exception reply of a refusal included). False when it was
    // refused as it arrived.
    bool clientRequest(relay::busd::ClientId client, const relay::Bytes &body,
                       std::function<void(const relay::Bytes &reply)> answered = {})
    {
        namespace mb = relay::modbus;
        using relay::busd::BusOutcome;
        const relay::Bytes request = relay::RtuFrame::sealed(body).bytes();
        if (const std::optional<quint8> code = interlock.checkArrival(request, client)) {
            if (answered)
                answered(relay::RtuFrame::sealed({request[0], std::uint8_t(request[1] | mb::ExceptionFlag), *code}).bytes());
            return false;
        }
        if (request[0] == mb::BroadcastStation) {
            scheduler.submit({relay::busd::Priority::Write, relay::busd::ServiceClient, request,
                              [answered](const BusOutcome &outcome) {
                                  if (answered)
                                      answered(outcome.reply);
                              }});
            return true;
        }
        scheduler.submit({relay::busd::Priority::Write, client, request, [this, request, answered](const BusOutcome &outcome) {
            const bool accepted = outcome.kind == BusOutcome::Reply && outcome.reply.size() > 1
                && !(outcome.reply[1] & mb::ExceptionFlag);
            if (accepted)
                core.readBackAfter(request);
            if (answered)
                answered(outcome.reply);
        }});
        return true;
    }
};

// Moves the clock on by ms, letting the event loop's queued calls (the scheduler's starts) run
// between the timers.
inline void runFor(ManualClock &clock, qint64 ms)
{
    const qint64 until = clock.nowMs() + ms;
    for (;;) {
        QCoreApplication::sendPostedEvents();
        const std::optional<qint64> due = clock.nextDue();
        if (!due || *due > until)
            break;
        clock.advance(*due - clock.nowMs());
    }
    clock.advance(until - clock.nowMs());
    QCoreApplication::sendPostedEvents();
}

inline relay::Bytes channelWrite(int unit, int channel, bool on)
{
    const std::uint16_t reg = relay::registerOfChannel(channel);
    const std::uint16_t value = on ? relay::modbus::RelayHigh : relay::modbus::RelayLow;
    return {std::uint8_t(unit), relay::modbus::WriteSingleRegister, std::uint8_t(reg >> 8), std::uint8_t(reg),
            std::uint8_t(value >> 8), std::uint8_t(value)};
}
