// What the exchange engine costs the line and the processor in two hard cases, on a fake
// clock, with nothing but the engine: a station that never answers, asked between the reads
// of one that does (how long the line is held per unanswered request, and the other
// client's worst wait), and a far end that streams a megabyte without a pause (processor
// time, and when the exchange ends). Built by bench/line_costs.sh against any revision.
#include "modbus/exchange_engine.h"
#include "modbus/rtu_frame.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

using namespace relay;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

Bytes readOf(std::uint8_t station) { return RtuFrame::sealed({station, 0x03, 0x00, 0x01, 0x00, 0x01}).bytes(); }
Bytes replyOf(std::uint8_t station) { return RtuFrame::sealed({station, 0x03, 0x02, 0x00, 0x55}).bytes(); }

struct Ended {
    Instant at;
    std::optional<Instant> firstWrite;
};

// Runs one exchange to its end; the station answers after answerAfter when it answers.
Ended runExchange(ExchangeEngine &engine, const Bytes &request, const ExchangePolicy &policy, Instant now,
                  std::optional<microseconds> answerAfter)
{
    Ended ended{now, std::nullopt};
    std::optional<Instant> replyAt;
    const auto take = [&](const EngineActions &actions) {
        for (const EngineAction &action : actions) {
            if (action.kind == EngineAction::Write) {
                if (!ended.firstWrite)
                    ended.firstWrite = action.at;
                if (answerAfter && action.bytes == request)
                    replyAt = action.at + engine.wireTime(request.size()) + *answerAfter;
            }
            if (action.kind == EngineAction::Done)
                ended.at = action.at;
        }
    };
    take(engine.start(request, policy, now));
    while (engine.busy()) {
        const Instant wake = engine.wakeAt().value_or(now);
        if (replyAt && *replyAt <= wake) {
            const Instant at = *replyAt;
            replyAt.reset();
            take(engine.received(replyOf(request[0]), at));
            continue;
        }
        take(engine.wake(wake));
    }
    return ended;
}

void absentStation()
{
    ExchangeLine line;
    line.baud = 9600;
    line.echo = EchoMode::Auto;
    ExchangePolicy policy; // as relay-busd asks: the wire time and 500 ms for the module
    policy.timeoutMs = 510;
    ExchangeEngine engine(line, Instant{0});
    Instant now{0};
    std::vector<double> heldMs;
    std::vector<double> otherWaitMs;
    for (int round = 0; round < 50; ++round) {
        // The other client's read arrives as the unanswered one starts, and waits behind it.
        const Instant asked = now;
        const Ended absent = runExchange(engine, readOf(9), policy, now, std::nullopt);
        const Ended present = runExchange(engine, readOf(1), policy, absent.at, microseconds(milliseconds(10)));
        heldMs.push_back(double((*present.firstWrite - *absent.firstWrite).count()) / 1000.0);
        otherWaitMs.push_back(double((present.at - asked).count()) / 1000.0);
        now = present.at;
    }
    std::sort(heldMs.begin(), heldMs.end());
    std::sort(otherWaitMs.begin(), otherWaitMs.end());
    std::printf("absent station: line held %.1f ms per unanswered request (median); the other client's read "
                "done after %.1f ms at worst (reply wait 510 ms)\n",
                heldMs[heldMs.size() / 2], otherWaitMs.back());
}

void stream(const char *name, const ExchangeLine &line, std::size_t chunk)
{
    constexpr std::size_t Total = 1 << 20;
    ExchangePolicy policy;
    policy.timeoutMs = 1000;
    policy.retries = 1;
    ExchangeEngine engine(line, Instant{0});
    std::optional<Instant> doneAt;
    const auto take = [&](const EngineActions &actions) {
        for (const EngineAction &action : actions)
            if (action.kind == EngineAction::Done && !doneAt)
                doneAt = action.at;
    };
    const auto started = std::chrono::steady_clock::now();
    take(engine.start(readOf(1), policy, Instant{0}));
    const Bytes piece(chunk, 0xFF);
    // The bytes come as fast as 100 Mbit/s would bring them.
    const double usPerByte = 0.08;
    Instant now{milliseconds(5)};
    for (std::size_t sent = 0; sent < Total; sent += chunk) {
        while (engine.wakeAt() && *engine.wakeAt() <= now)
            take(engine.wake(*engine.wakeAt()));
        take(engine.received(piece, now));
        now = Instant(milliseconds(5)) + microseconds(static_cast<long long>(double(sent + chunk) * usPerByte));
    }
    while (!doneAt && engine.wakeAt())
        take(engine.wake(*engine.wakeAt()));
    const double cpuMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("stream of 1 MB, %s, %zu-byte pieces: %.1f ms of processor time; the exchange (1000 ms wait, 1 retry) "
                "ended at %.1f ms\n",
                name, chunk, cpuMs, doneAt ? double(doneAt->count()) / 1000.0 : -1.0);
}

} // namespace

int main()
{
    absentStation();
    ExchangeLine transparent;
    transparent.network = true;
    stream("tcp:// gateway", transparent, 65536);
    stream("tcp:// gateway", transparent, 1460);
    ExchangeLine serial;
    serial.baud = 115200;
    stream("serial line", serial, 32);
    return 0;
}
