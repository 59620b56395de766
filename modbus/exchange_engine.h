#pragma once

#include "modbus/echo_filter.h"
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

// Microseconds on the adapter's monotonic clock, from any fixed origin.
using Instant = std::chrono::microseconds;

// Whether the line hands back what the master writes, as a 2-wire adapter does.
enum class EchoMode { Auto, On, Off };

struct ExchangePolicy {
    int timeoutMs = 0;          // for the first byte of the reply, from the write
    long long timeoutUs = -1;   // when not -1: that wait to the microsecond, in place of timeoutMs
    int retries = 0;
    bool retryNoAnswer = true;  // false: only a damaged reply is asked again
    int drainMs = -1;           // after no answer, the late reply is owed this long: set aside
                                // when it comes, and awaited before a request it could pass for;
                                // -1: as long as the timeout; 0: nothing owed, no drain at all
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
// The line is known not to echo once a reply came with no copy before it, or nothing at all
// came back to a request in a long wait (an echoing adapter hands back every byte written).
class EchoLearner
{
public:
    enum class Copy { Echo, Ambiguous };

    explicit EchoLearner(EchoMode mode = EchoMode::Auto) { reset(mode); }
    void reset(EchoMode mode)
    {
        m_mode = mode;
        m_echoes = mode == EchoMode::On;
        m_silent = mode == EchoMode::Off;
    }
    bool looksForCopies() const { return !m_silent; }
    bool lineEchoes() const { return m_echoes; }
    bool known() const { return m_echoes || m_silent; }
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
    // A reply, or a long wait in which nothing came, with no copy of the request before.
    void noCopyCame()
    {
        if (!m_echoes)
            m_silent = true;
    }

private:
    EchoMode m_mode = EchoMode::Auto;
    bool m_echoes = false;
    bool m_silent = false;
};

// Finds the CRC-sound frame at the start of a buffer that grows, looking at each byte once:
// the length its own header gives when its CRC holds there, else the first length whose CRC
// holds, one byte longer when a 0x00 follows. (A frame whose check ends in 0x00 always holds
// one byte short as well; no reply comes from station 0.) Never longer than MaxFrameBytes.
// Reset whenever the buffer's start changes.
class FrameScanner
{
public:
    static constexpr std::size_t MaxFrameBytes = 256;

    void reset();
    // 0: no frame has ended yet.
    std::size_t leading(const std::uint8_t *bytes, std::size_t size);
    // Bytes looked at since the scanner was made, for a bound on its work.
    std::uint64_t examined() const { return m_examined; }

private:
    bool holds(const std::uint8_t *bytes, std::size_t length);

    std::vector<std::uint16_t> m_crcs{0xFFFF}; // [k]: the CRC of the first k bytes
    std::size_t m_tried = 3;                   // no length up to this ends a frame
    std::uint64_t m_examined = 0;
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

// Whether a request is known to go to a converting gateway: nothing is echoed, each reply
// comes whole, and answers are matched by transaction before they reach the engine.
inline bool convertingLine(const ExchangeLine &line) { return line.network && !line.echoPossible; }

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
    static constexpr std::size_t MaxFrameBytes = FrameScanner::MaxFrameBytes;
    // After a request had no answer, the next one waits until the line has been silent this
    // many characters (its late reply may be on its way), or through a gateway this long.
    static constexpr int DrainCharacters = 4;
    static constexpr std::chrono::milliseconds NetworkDrain{10};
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
    bool lineEchoes() const { return m_echo.lineEchoes(); }
    const LineSilence &silence() const { return m_silence; }
    std::chrono::microseconds wireTime(std::size_t bytes) const;
    // How long the line is drained after a request that had no answer, at least.
    std::chrono::microseconds shortDrain() const;
    // Bytes the frame search has looked at since the engine was made: linear in what came.
    std::uint64_t bytesExamined() const { return m_replyScan.examined() + m_lateScan.examined(); }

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
    void takeLateFrames(Instant at, EngineActions &out);
    void endAttempt(Instant now, EngineActions &out);
    void endTalking(Instant now, EngineActions &out);
    void learnEcho(const ExchangeOutcome &outcome);
    void probeDone(Instant now, EngineActions &out);
    void finish(ExchangeOutcome outcome, Instant now, EngineActions &out);
    void owe(const Bytes &request, Instant owedUntil, Instant holdUntil);
    bool settleOwed(const std::uint8_t *frame, std::size_t size);
    void forgetOwedBy(Instant at);
    Instant holdUntil() const;
    Instant sendableAt() const;
    bool lineTalking(Instant at) const;
    bool needsEchoProbe(const Bytes &request) const;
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

    bool m_heard = false;                  // a byte came since the attempt's write
    FrameScanner m_replyScan;              // of m_reply
    bool m_probing = false;                // m_request is the read that learns the echo
    Bytes m_pending;                       // the request the probe goes before

    // Requests that went out and had no answer: each one's reply is owed until its time. A late
    // reply to one is set aside, never taken for another request's. The next request waits
    // for the short drain (m_holdUntil), or until an owed reply has come or its time is up
    // when that reply could pass for its own.
    struct Owed {
        Bytes request;
        Instant until;
    };
    static constexpr std::size_t MaxOwed = 8;
    std::vector<Owed> m_owed;              // oldest first
    Instant m_holdUntil{0};
    EchoFilter m_lateEcho;                 // the echo still owed of the unanswered request
    Bytes m_late;
    FrameScanner m_lateScan;               // of m_late
};

} // namespace relay
