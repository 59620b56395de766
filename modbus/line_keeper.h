#pragma once

#include "modbus/echo_filter.h"
#include "modbus/reply_check.h"
#include "modbus/rtu_frame.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a master keeps on a Modbus RTU line between and around its requests, without a clock of
// its own: the silence before a request, what is known of the line's echo, and the late replies
// of requests that had no answer (owed, drained, set aside). The exchange engine asks it before
// every request and hands it every byte that comes outside a reply.
namespace relay {

// Microseconds on the adapter's monotonic clock, from any fixed origin.
using Instant = std::chrono::microseconds;

// Whether the line hands back what the master writes, as a 2-wire adapter does.
enum class EchoMode { Auto, On, Off };

// The line a master keeps.
struct ExchangeLine {
    int baud = 9600;
    EchoMode echo = EchoMode::Auto;
    // Through a network gateway: no silences to keep, and a reply ends once it holds the
    // bytes its request calls for (the rest is another frame).
    bool network = false;
    // A converting gateway hands replies, never what the bus echoes.
    bool echoPossible = true;
};

// Whether a request is known to go to a converting gateway: nothing is echoed, each reply
// comes whole, and answers are matched by transaction before they reach the engine.
inline bool convertingLine(const ExchangeLine &line) { return line.network && !line.echoPossible; }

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

// The longest reply a request may get: its own reply's size, never more than a frame holds
// nor less than an exception reply.
std::size_t longestReplyTo(const Bytes &request);

// What came on the line outside a reply, as the keeper found it.
struct LineEvent {
    enum Kind {
        Echo,      // bytes: the owed request's copy, handed back late
        LateFrame, // bytes: a sound frame between exchanges or while draining
        Noise,     // bytes: dropped, no frame in them
    };
    Kind kind;
    Instant at;
    Bytes bytes;
};
using LineEvents = std::vector<LineEvent>;

class LineKeeper
{
public:
    // After a request had no answer, the next one waits until the line has been silent this
    // many characters (its late reply may be on its way), or through a gateway this long.
    static constexpr int DrainCharacters = 4;
    static constexpr std::chrono::milliseconds NetworkDrain{10};
    static constexpr std::size_t MaxOwed = 8;
    static constexpr std::size_t MaxFrameBytes = FrameScanner::MaxFrameBytes;
    // Beyond the time a reply would take: how long a copy of a write may be followed by a
    // reply before the copy is taken as the reply itself.
    static constexpr std::chrono::milliseconds CopyGraceMargin{20};

    // A freshly opened line.
    void reset(const ExchangeLine &line, Instant now);
    const ExchangeLine &line() const { return m_line; }
    // New line settings while open; a line whose characters are longer than 11 bits keeps a
    // longer silence.
    void setTiming(int baud, std::chrono::microseconds silence);

    // The silence gate.
    const LineSilence &silence() const { return m_silence; }
    void heard(Instant until) { m_silence.heard(until); }
    // Bytes arriving then start a frame of their own: what was held before them is none.
    bool afterSilence(Instant at) const { return !m_line.network && at >= m_silence.readyAt(); }
    // The drain alone: the short drain after no answer, or all of an owed reply's time when
    // that reply could pass for the reply of `next`.
    Instant holdUntil(const Bytes &next) const;
    // How long the line is drained after a request that had no answer, at least.
    std::chrono::microseconds shortDrain() const;
    // A line that never falls silent: a request whose drain ended at `from` waits for the
    // silence no longer than the longest frame takes to end; then it goes out all the same.
    Instant silenceGivesUpAt(Instant from) const;
    // Where the wait for the silence of `next`, asked at `asked`, counts from: the end of the
    // drain as it stands when asked.
    Instant gateFrom(const Bytes &next, Instant asked) const { return std::max(asked, holdUntil(next)); }
    // When `next` goes out: after the drain of the replies still owed, once the line has been
    // silent, or when the silence has been waited for in vain since `from` (see gateFrom).
    Instant gateOpensAt(const Bytes &next, Instant from) const
    {
        return std::max(holdUntil(next), std::min(m_silence.readyAt(), silenceGivesUpAt(from)));
    }

    // The echo, learnt per line.
    EchoLearner &echo() { return m_echo; }
    const EchoLearner &echo() const { return m_echo; }
    // Bytes are read no sooner than they came, and a reply starts only after its request and a
    // silence: a copy of a request written at `written` whose first bytes were read before this
    // can only be the line's echo.
    Instant echoOnlyUntil(Instant written) const;
    // A copy of a write on a line whose echo is not known, come at `at`: until then a reply may
    // still follow it (the copy was the echo); after that the copy is the reply itself.
    Instant copyHeldUntil(const Bytes &request, Instant at) const;

    // A request went out and had no answer: its reply is owed until owedUntil, and the next
    // request waits until holdUntil at least. echoSeen: its copy came already.
    void owe(const Bytes &request, Instant owedUntil, Instant holdUntil, bool echoSeen);
    // The request had no answer by now: owed until owedUntil, the next request drained the
    // short drain at least.
    void oweUnanswered(const Bytes &request, Instant now, Instant owedUntil, bool echoSeen)
    {
        owe(request, owedUntil, now + shortDrain(), echoSeen);
    }
    // A frame that answers an owed request (the oldest it fits, as modules answer in turn):
    // that one is owed no more, and the drain for it ends. True when there was one.
    bool settleOwed(const std::uint8_t *frame, std::size_t size);
    void forgetOwedBy(Instant at);
    // The drain is over: the owed request's copy is no longer looked for.
    void drainEnded() { m_lateEcho.cancel(); }
    // The device went away: nothing is owed on the next line.
    void forgetAll(Instant now);

    // A request goes out now, on the line until requestEnd: what is held between exchanges is
    // no frame.
    void sending(Instant requestEnd);
    // Bytes of a reply cut short by a cancel: what comes next may finish them.
    void holdUnfinished(const Bytes &bytes);
    // Bytes that came outside a reply.
    void takeBetween(const std::uint8_t *bytes, std::size_t size, Instant at, bool afterSilence, LineEvents &out);

    std::uint64_t bytesExamined() const { return m_lateScan.examined(); }

private:
    void takeLateFrames(Instant at, LineEvents &out);

    struct Owed {
        Bytes request;
        Instant until;
    };

    ExchangeLine m_line;
    LineSilence m_silence;
    EchoLearner m_echo;
    std::vector<Owed> m_owed;  // oldest first
    Instant m_holdUntil{0};
    EchoFilter m_lateEcho;     // the echo still owed of the unanswered request
    Bytes m_late;
    FrameScanner m_lateScan;   // of m_late
};

} // namespace relay
