#pragma once

#include "protocol/echo_filter.h"
#include "protocol/reply_check.h"
#include "protocol/rtu_frame.h"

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

// Microseconds on the adapter's monotonic clock, from any fixed origin.
using Instant = std::chrono::microseconds;

// Whether the line hands back what the master writes, as a 2-wire adapter does.
enum class EchoMode { Auto, On, Off };

struct ExchangePolicy {
    int timeoutMs = 0;          // for the first byte of the reply, from the write
    long long timeoutUs = -1;   // when not -1: that wait to the microsecond, in place of timeoutMs
    int retries = 0;
    bool retryNoAnswer = true;  // false: only a damaged reply is asked again
    int drainMs = -1;           // after no answer, listen this long for a late reply before the
                                // next request; -1: as long as the timeout
};

// The silence that must pass on the line before a frame may start: from the last byte seen or
// sent there.
class LineSilence
{
public:
    void setSilence(std::chrono::microseconds silence) { m_silence = silence; }
    std::chrono::microseconds silence() const { return m_silence; }
    // A byte was on the line until then.
    void heard(Instant until) { m_quietFrom = std::max(m_quietFrom, until); }
    Instant quietFrom() const { return m_quietFrom; }
    Instant readyAt() const { return m_quietFrom + m_silence; }

private:
    std::chrono::microseconds m_silence{0};
    Instant m_quietFrom{0};
};

// What the master knows of the line's echo. A copy of a request that no reply could be (the
// copy of a read), or any copy once the line is known to echo, is the line's echo; a copy of
// a write on a line not yet known stays open until something follows it or a grace ends.
class EchoLearner
{
public:
    enum class Copy { Echo, Ambiguous };

    explicit EchoLearner(EchoMode mode = EchoMode::Auto) { reset(mode); }
    void reset(EchoMode mode)
    {
        m_mode = mode;
        m_echoes = mode == EchoMode::On;
    }
    bool looksForCopies() const { return m_mode != EchoMode::Off; }
    bool lineEchoes() const { return m_echoes; }
    Copy copyCame(const Bytes &request)
    {
        if (m_echoes || !copyCouldBeReply(request)) {
            m_echoes = true;
            return Copy::Echo;
        }
        return Copy::Ambiguous;
    }
    // Something followed an ambiguous copy: it was the echo.
    void copyFollowed() { m_echoes = true; }

private:
    EchoMode m_mode = EchoMode::Auto;
    bool m_echoes = false;
};

// The length of the CRC-sound frame at the start of the bytes; 0 when none has ended yet.
std::size_t leadingFrameLength(const std::uint8_t *bytes, std::size_t size);

struct ExchangeOutcome {
    enum Kind { Good, Exception, Damaged, NoAnswer, LineBusy, NotSent, DeviceLost };
    Kind kind = NoAnswer;
    Bytes reply;            // the last reply taken whole
    ReplyVerdict verdict;   // of that reply
    std::string problem;    // for Damaged, LineBusy, NotSent and DeviceLost, in words
    int attempts = 0;
    bool sent = false;      // the request of the last attempt went out
    bool echoed = false;    // the line handed the request back
    bool maybeEcho = false; // Good, but the reply is a copy of a write and nothing says whether
                            // the line echoes: a read must tell
    double turnaroundMs = -1; // from the end of the request to the first byte of its reply; -1: none
};

struct EngineAction {
    enum Kind {
        Write,     // bytes: put them on the line now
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

// The line an engine masters.
struct ExchangeLine {
    int baud = 9600;
    EchoMode echo = EchoMode::Auto;
    // Through a network gateway: no silences to keep, and a reply ends once it holds the
    // bytes its request calls for (the rest is another frame).
    bool network = false;
    // A converting gateway hands replies, never what the bus echoes.
    bool echoPossible = true;
};

// The longest reply a request may get: its own reply's size, never more than a frame holds
// nor less than an exception reply.
std::size_t longestReplyTo(const Bytes &request);

// How long after a copy of a write came a reply may still follow it (then the copy was the
// line's echo); after that the copy is the reply itself.
std::chrono::microseconds copyGrace(const Bytes &request, int baud, std::chrono::microseconds silence);

class ExchangeEngine
{
public:
    using Line = ExchangeLine;

    // Added to a reply's own wire time once it has begun: a module may pause inside a reply.
    static constexpr std::chrono::milliseconds ReplyPauseMargin{50};
    // Beyond the time a reply would take: how long a copy of a write may be followed by a
    // reply before the copy is taken as the reply itself.
    static constexpr std::chrono::milliseconds CopyGraceMargin{20};
    static constexpr std::size_t MaxFrameBytes = 256;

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
    bool lineEchoes() const { return m_echo.lineEchoes(); }
    const LineSilence &silence() const { return m_silence; }
    std::chrono::microseconds wireTime(std::size_t bytes) const;

private:
    enum class State { Idle, Gap, Awaiting, CopyHeld };

    void beginAttempt(Instant now, EngineActions &out);
    void trySend(Instant now, EngineActions &out);
    void expire(Instant now, EngineActions &out);
    void takeReply(const std::uint8_t *bytes, std::size_t size, Instant at, EngineActions &out);
    bool setAsideForeignFrames(Instant at, EngineActions &out);
    void replyGrew(Instant at, EngineActions &out);
    void echoCompleted(Instant at, EngineActions &out);
    void takeLate(const std::uint8_t *bytes, std::size_t size, Instant at, EngineActions &out);
    void endAttempt(Instant now, EngineActions &out);
    void finish(ExchangeOutcome outcome, Instant now, EngineActions &out);
    void owe(const Bytes &request, Instant until);
    std::chrono::microseconds replyEndWait() const;
    std::size_t longestReply() const;
    Instant drainEnd(Instant now) const;
    std::chrono::microseconds timeout() const;

    Line m_line;
    LineSilence m_silence;
    EchoLearner m_echo;
    EchoFilter m_filter;
    State m_state = State::Idle;

    Bytes m_request;
    ExchangePolicy m_policy;
    int m_attempt = 0;
    Instant m_quietBy{0};          // the line must fall silent by then for the attempt to go out

    Instant m_requestEnd{0};
    Instant m_timeoutAt{0};
    Instant m_deadline{0};                 // the attempt ends then, whatever comes
    std::optional<Instant> m_quietEnd;     // a reply that cannot end by its length ends then
    Instant m_graceEnd{0};                 // CopyHeld: the copy is the reply then
    Bytes m_reply;
    std::optional<Instant> m_replyAt;      // the first byte that may be the reply's
    bool m_echoSeen = false;
    double m_turnaroundMs = -1;
    std::string m_problem;                 // the gateway's, for this attempt

    // A request that went out and had no answer: its late reply is set aside, and ends the
    // drain, before the next request goes out.
    Bytes m_unanswered;
    std::optional<Instant> m_drainUntil;
    EchoFilter m_lateEcho;                 // the echo still owed of the unanswered request
    Bytes m_late;
};

} // namespace relay
