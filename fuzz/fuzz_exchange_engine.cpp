// The exchange engine fed any bytes from the line at any times: whatever comes, each exchange
// ends once, within the wait, the retries and a bound, with a reply no longer than a frame,
// a wake the engine asks for always moves it on, and the frame search costs what came.

#include "fuzz/fuzz_check.h"
#include "modbus/exchange_engine.h"

#include <chrono>

namespace {

using relay::EngineAction;
using relay::EngineActions;
using relay::Instant;
using std::chrono::microseconds;
using std::chrono::milliseconds;

struct Input {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    bool empty() const { return at >= size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

struct Run {
    int done = 0;
    std::size_t frames = 0;
    bool busy = false;

    void take(const EngineActions &actions)
    {
        for (const EngineAction &action : actions) {
            FUZZ_CHECK(action.bytes.size() <= 2 * relay::ExchangeEngine::MaxFrameBytes, "an action's bytes are bounded");
            // Past a frame found, a header may have had the search look ahead once.
            if (action.kind == EngineAction::SetAside || action.kind == EngineAction::LateFrame || action.kind == EngineAction::Reply)
                ++frames;
            if (action.kind == EngineAction::Done) {
                ++done;
                FUZZ_CHECK(action.outcome.reply.size() <= relay::ExchangeEngine::MaxFrameBytes, "a reply is one frame at most");
            }
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input input{data, size};
    const std::uint8_t setup = input.next();
    relay::ExchangeLine line;
    line.baud = (setup & 1) ? 115200 : 9600;
    line.echo = relay::EchoMode((setup >> 1) % 3);
    line.network = (setup & 8) != 0;
    line.echoPossible = (setup & 16) == 0;
    relay::ExchangePolicy policy;
    policy.timeoutMs = 1 + input.next() % 100;
    policy.retries = input.next() % 3;
    policy.drainMs = int(input.next() % 120) - 20;
    policy.retryNoAnswer = (setup & 32) == 0;

    relay::Bytes body{std::uint8_t(input.next() % 4), std::uint8_t(input.next() % 8 == 0 ? 0x2B : input.next() % 7)};
    for (int i = 0; i < 4; ++i)
        body.push_back(input.next() % 3);
    const relay::Bytes request = relay::RtuFrame::sealed(body).bytes();

    relay::ExchangeEngine engine(line, Instant{0});
    Run run;
    Instant now{0};
    run.take(engine.start(request, policy, now));
    const auto perAttempt = 3 * milliseconds(policy.timeoutMs) + milliseconds(std::max(0, policy.drainMs))
        + 3 * engine.wireTime(relay::ExchangeEngine::MaxFrameBytes) + milliseconds(300);
    const Instant endBy = now + (policy.retries + 1) * perAttempt;

    std::size_t fed = 0;
    while (!input.empty() && run.done == 0) {
        now += microseconds(50 * input.next());
        while (const auto wake = engine.wakeAt()) {
            if (*wake > now)
                break;
            run.take(engine.wake(*wake));
            FUZZ_CHECK(!engine.wakeAt() || *engine.wakeAt() > *wake || run.done > 0, "a wake moves the engine on");
        }
        // Mostly short pieces, now and then a long run as a streaming gateway hands it.
        const std::uint8_t length = input.next();
        relay::Bytes bytes(length < 250 ? length % 40 : 1024u * (length - 249u));
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = i < 64 ? input.next() : bytes[i % 64];
        if (bytes.size() > 0 && (setup & 64))
            bytes = request; // copies of the request, as an echo
        fed += bytes.size();
        run.take(engine.received(bytes, now));
    }
    // The line goes on talking as the input last did, or falls silent.
    for (int step = 0; step < 20000 && run.done == 0; ++step) {
        const auto wake = engine.wakeAt();
        FUZZ_CHECK(wake.has_value(), "an exchange under way always has a wake");
        if (setup & 128) {
            now += microseconds(1000);
            const relay::Bytes noise{0xFF, 0x00};
            if (*wake <= now)
                run.take(engine.wake(*wake));
            else
                run.take(engine.received(noise, now));
            fed += noise.size();
            continue;
        }
        now = std::max(now, *wake);
        run.take(engine.wake(now));
    }
    FUZZ_CHECK(run.done == 1, "the exchange ended once");
    FUZZ_CHECK(now <= endBy, "the exchange ended within its bound");
    FUZZ_CHECK(!engine.busy(), "the engine is idle after the end");
    // Each byte is searched for a frame once as it comes, and once more when what waited for a
    // reply is handed on as late bytes; a frame found may have had the search look ahead to
    // the length its header gave: never the square of a run's length.
    FUZZ_CHECK(engine.bytesExamined() <= 2 * fed + relay::ExchangeEngine::MaxFrameBytes * (2 * std::size_t(2 + policy.retries) + run.frames),
               "the frame search costs the length of what came");
    return 0;
}
