#pragma once

#include "modbus/line_keeper.h"
#include "modbus/modbus.h"
#include "modbus/reply_check.h"
#include "modbus/rtu_frame.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The rules of a master on a Modbus RTU line, once, as a state machine without a clock or a
// device of its own: every input carries the time it happened (bytes the time they were read
// from the device), and what the master must do comes out as actions. Adapters own the device
// and one timer, which they arm at wakeAt() after every input.
namespace relay {

struct ExchangePolicy {
    int timeoutMs = 0;          // for the first byte of the reply, from the write
    long long timeoutUs = -1;   // when not -1: that wait to the microsecond, in place of timeoutMs
    int retries = 0;
    bool retryNoAnswer = true;  // false: only a damaged reply is asked again
    int drainMs = -1;           // after no answer, the late reply is owed this long: set aside
                                // when it comes, and awaited before a request it could pass for;
                                // -1: as long as the timeout; 0: nothing owed, no drain at all
};

struct ExchangeOutcome {
    enum Kind { Good, Exception, Damaged, NoAnswer, LineBusy, NotSent, DeviceLost };
    Kind kind = NoAnswer;
    Bytes reply;            // the last reply taken whole
    ReplyVerdict verdict;   // of that reply
    std::string problem;    // for Damaged, LineBusy, NotSent and DeviceLost, in words
    int attempts = 0;
    bool sent = false;      // the request of the last attempt went out
    bool echoed = false;    // the line handed the request back
    bool maybeEcho = false; // NoAnswer: only a copy of the write came back, and nothing says
                            // whether the line echoes: the copy is not taken for its reply
    double turnaroundMs = -1; // from the end of the request to the first byte of its reply; -1: none
    // NoAnswer: a converting gateway answered for the module with its own exception (0x0A: no
    // path to the unit, 0x0B: the unit did not respond), kept in reply; 0: none.
    std::uint8_t gatewayException = 0;
};

struct EngineAction {
    enum Kind {
        Write,     // bytes: put them on the line now (text "probe": a read that learns the echo)
        Echo,      // bytes: the line handed the request back
        Reply,     // bytes: the reply taken, as it came
        SetAside,  // bytes: a sound frame that answers something else, while waiting
        LateFrame, // bytes: a sound frame between exchanges or while draining
        Noise,     // bytes: dropped, no frame in them
        TimedOut,  // text
        Damaged,   // text
        Exception, // text
        Retry,     // text
        Done,      // outcome
    };
    Kind kind;
    Instant at{0};
    Bytes bytes;
    std::string text;
    ExchangeOutcome outcome;
};
using EngineActions = std::vector<EngineAction>;

class ExchangeEngine
{
public:
    using Line = ExchangeLine;

    // Added to a reply's own wire time once it has begun: a module may pause inside a reply.
    static constexpr std::chrono::milliseconds ReplyPauseMargin{50};
    static constexpr std::size_t MaxFrameBytes = FrameScanner::MaxFrameBytes;
    static constexpr int DrainCharacters = LineKeeper::DrainCharacters;
    static constexpr std::chrono::milliseconds NetworkDrain = LineKeeper::NetworkDrain;
    // A wait in which nothing at all came back teaches that the line does not echo only when
    // it was at least this long past the request's end.
    static constexpr std::chrono::milliseconds SilenceTeachesAfter{50};

    explicit ExchangeEngine(const Line &line = {}, Instant now = Instant{0}) { reset(line, now); }
    // A freshly opened line.
    void reset(const Line &line, Instant now);

    // request: a whole RTU frame, its CRC included. Anything under way is cancelled first.
    EngineActions start(Bytes request, const ExchangePolicy &policy, Instant now);
    EngineActions received(const std::uint8_t *bytes, std::size_t size, Instant arrived);
    EngineActions received(const Bytes &bytes, Instant arrived) { return received(bytes.data(), bytes.size(), arrived); }
    EngineActions wake(Instant now);
    // The Write just asked for failed: the exchange ends, nothing sent.
    EngineActions writeFailed(const std::string &problem, Instant now);
    // The gateway rejected the reply under way: the attempt's reply is damaged.
    EngineActions replyRejected(const std::string &problem, Instant now);
    // The device is gone: the exchange ends at once.
    EngineActions lineLost(const std::string &problem, Instant now);
    // Drops the exchange under way without an outcome. A request that went out stays owed a
    // reply: that reply is drained before the next request goes out.
    void cancel(Instant now);

    std::optional<Instant> wakeAt() const;
    bool busy() const { return m_state != State::Idle; }
    int attempt() const { return m_attempt; }
    bool lineEchoes() const { return m_keeper.echo().lineEchoes(); }
    const LineSilence &silence() const { return m_keeper.silence(); }
    const LineKeeper &keeper() const { return m_keeper; }
    std::chrono::microseconds wireTime(std::size_t bytes) const;
    // How long the line is drained after a request that had no answer, at least.
    std::chrono::microseconds shortDrain() const { return m_keeper.shortDrain(); }
    // Bytes the frame search has looked at since the engine was made: linear in what came.
    std::uint64_t bytesExamined() const { return m_replyScan.examined() + m_keeper.bytesExamined(); }

private:
    enum class State { Idle, Gap, Awaiting, CopyHeld };

    void beginAttempt(Instant now, EngineActions &out);
    void trySend(Instant now, EngineActions &out);
    void expire(Instant now, EngineActions &out);
    void takeReply(const std::uint8_t *bytes, std::size_t size, Instant at, EngineActions &out);
    bool setAsideForeignFrames(Instant at, EngineActions &out);
    void replyGrew(Instant at, EngineActions &out);
    void echoCompleted(Instant at, EngineActions &out);
    void takeLate(const std::uint8_t *bytes, std::size_t size, Instant at, bool afterSilence, EngineActions &out);
    void endAttempt(Instant now, EngineActions &out);
    void endTalking(Instant now, EngineActions &out);
    void learnEcho(const ExchangeOutcome &outcome);
    void probeDone(Instant now, EngineActions &out);
    void finish(ExchangeOutcome outcome, Instant now, EngineActions &out);
    void owe(Instant owedUntil, Instant holdUntil);
    Instant holdUntil() const { return m_keeper.holdUntil(m_request); }
    bool lineTalking(Instant at) const;
    bool needsEchoProbe(const Bytes &request) const;
    bool broadcast() const { return !m_request.empty() && m_request[0] == modbus::BroadcastStation; }
    std::chrono::microseconds replyEndWait() const;
    std::size_t longestReply() const;
    Instant drainEnd(Instant now) const;
    std::chrono::microseconds timeout() const;

    Line m_line;
    LineKeeper m_keeper;
    EchoFilter m_filter;
    State m_state = State::Idle;

    Bytes m_request;
    ExchangePolicy m_policy;
    int m_attempt = 0;
    Instant m_gateFrom{0};         // the wait for the silence counts from then

    Instant m_writtenAt{0};
    Instant m_requestEnd{0};
    Instant m_copyStart{0};                // the first byte of the request's copy came then
    Instant m_timeoutAt{0};
    Instant m_deadline{0};                 // the attempt ends then, whatever comes
    std::optional<Instant> m_quietEnd;     // a reply that cannot end by its length ends then
    Instant m_graceEnd{0};                 // CopyHeld: the copy is the reply then
    Bytes m_reply;
    std::optional<Instant> m_replyAt;      // the first byte that may be the reply's
    bool m_echoSeen = false;
    double m_turnaroundMs = -1;
    std::string m_problem;                 // the gateway's, for this attempt

    bool m_heard = false;                  // a byte came since the attempt's write
    FrameScanner m_replyScan;              // of m_reply
    bool m_probing = false;                // m_request is the read that learns the echo
    Bytes m_pending;                       // the request the probe goes before
};

} // namespace relay
