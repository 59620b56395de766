/*
 * Finds CRC-sound frames in a growing buffer and keeps a Modbus RTU line's state between requests.
 * A request without an answer enters through owe, which sets the hold the next request waits for.
 * Bytes that come meanwhile go through takeBetween, which takes out a late echo, gathers the rest
 * in m_late and has the scanner cut frames off its front. A frame cut off there may settle an owed
 * request and so end its hold. The scanner's CRC list describes m_late from its first byte, so the
 * two must change together.
 */
#include "modbus/line_keeper.h"

#include "modbus/line_timing.h"
#include "modbus/modbus.h"
#include "modbus/reply_check.h"

#include <algorithm>
#include <optional>

namespace relay {

using std::chrono::microseconds;

void FrameScanner::reset()
{
    m_crcs.assign(1, 0xFFFF);
    // The first length tried is therefore 4: station, function and two CRC bytes.
    m_tried = 3;
}

// The length must be at least CheckSize, or the subtraction wraps around; leading starts at 4.
bool FrameScanner::holds(const std::uint8_t *bytes, std::size_t length)
{
    // The CRCs of the prefixes are worked out as far as a length needs them, once.
    while (m_crcs.size() <= length - RtuFrame::CheckSize) {
        // The list has one entry more than the bytes it covers, so its size less one is the index
        // of the next byte.
        std::uint16_t crc = m_crcs.back() ^ bytes[m_crcs.size() - 1];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
        m_crcs.push_back(crc);
        ++m_examined;
    }
    const std::uint16_t crc = m_crcs[length - RtuFrame::CheckSize];
    return bytes[length - 2] == lowByte(crc) && bytes[length - 1] == highByte(crc);
}

std::size_t FrameScanner::leading(const std::uint8_t *bytes, std::size_t size)
{
    const std::size_t bound = std::min(size, MaxFrameBytes);
    const std::optional<std::size_t> header = replyFrameSize(bytes, bound);
    const bool headerFits = header && *header > m_tried && *header <= bound;
    for (std::size_t length = m_tried + 1; length <= bound; ++length) {
        if (!holds(bytes, length)) {
            // Kept across calls, so a failed length is not tried again when more bytes come. A
            // length whose CRC holds is not recorded: after a return of 0 to wait for one more
            // byte, the next call tries it again.
            m_tried = length;
            continue;
        }
        if (header && *header == length)
            return length;
        // A CRC can hold by chance at a shorter length; the header's longer one wins when its CRC
        // holds too.
        if (headerFits && *header > length && holds(bytes, *header))
            return *header;
        if (header && *header == length + 1 && *header > size)
            return 0; // its last byte, 0x00, is still to come
        if (length < size && bytes[length] == 0x00 && length < MaxFrameBytes)
            return length + 1;
        return length;
    }
    return 0;
}

std::size_t leadingFrameLength(const std::uint8_t *bytes, std::size_t size)
{
    FrameScanner scanner;
    return scanner.leading(bytes, size);
}

void LineKeeper::reset(const ExchangeLine &line, Instant now)
{
    m_line = line;
    // heard only moves the time forward, so a fresh object is needed to drop the previous line's
    // time.
    m_silence = LineSilence();
    m_silence.setSilence(line.network ? microseconds(0) : frameSilence(line.baud));
    m_silence.heard(now);
    m_echo.reset(convertingLine(line) ? EchoMode::Off : line.echo);
    m_lateEcho.cancel();
    m_owed.clear();
    m_holdUntil = now;
    m_late.clear();
    m_lateScan.reset();
}

std::size_t longestReplyTo(const Bytes &request)
{
    // A request may ask for more than a frame can hold: no reply is longer than a frame.
    const std::size_t size = standardReplySize(request.data(), request.size()).value_or(FrameScanner::MaxFrameBytes);
    return std::clamp(size, ExceptionReplySize, FrameScanner::MaxFrameBytes);
}

void LineKeeper::setTiming(int baud, microseconds silence)
{
    m_line.baud = baud;
    m_silence.setSilence(silence);
}

Instant LineKeeper::silenceGivesUpAt(Instant from) const
{
    // The count is in half characters: 256 characters at 9600 baud take 293334 microseconds.
    return from + characterTime(m_line.baud, int(2 * MaxFrameBytes));
}

Instant LineKeeper::echoOnlyUntil(Instant written) const
{
    constexpr int TwoCharacters = 4; // in half characters
    return written + characterTime(m_line.baud, TwoCharacters) + m_silence.silence() / 2;
}

Instant LineKeeper::copyHeldUntil(const Bytes &request, Instant at) const
{
    // At 9600 baud with a silence of 4011 microseconds and a longest reply of 8 bytes: 8022 + 9167
    // + 20000 = 37189 microseconds.
    return at + 2 * m_silence.silence() + characterTime(m_line.baud, int(2 * longestReplyTo(request))) + CopyGraceMargin;
}

microseconds LineKeeper::shortDrain() const
{
    if (m_line.network)
        return NetworkDrain;
    // With the standard silences, the four characters decide at 9600 baud (4584 against 4011
    // microseconds) and the silence at 115200 (1750 against 382).
    return std::max(m_silence.silence(), characterTime(m_line.baud, 2 * DrainCharacters));
}

Instant LineKeeper::holdUntil(const Bytes &next) const
{
    Instant hold = m_holdUntil;
    for (const Owed &owed : m_owed)
        if (lateReplyCouldPassFor(owed.request, next))
            hold = std::max(hold, owed.until);
    return hold;
}

void LineKeeper::forgetOwedBy(Instant at)
{
    m_owed.erase(std::remove_if(m_owed.begin(), m_owed.end(), [at](const Owed &owed) { return owed.until <= at; }), m_owed.end());
    if (m_owed.empty())
        m_lateEcho.cancel();
}

void LineKeeper::forgetAll(Instant now)
{
    m_owed.clear();
    m_holdUntil = now;
}

void LineKeeper::owe(const Bytes &request, Instant owedUntil, Instant holdUntil, bool echoSeen)
{
    if (convertingLine(m_line)) // its replies are matched by transaction before they come here
        return;
    if (m_owed.size() == MaxOwed)
        m_owed.erase(m_owed.begin());
    m_owed.push_back({request, owedUntil});
    // This hold applies to whatever request comes next, so it ends no later than the owed time;
    // holdUntil(next) extends it where a late reply could be mistaken.
    m_holdUntil = std::min(holdUntil, owedUntil);
    // takeBetween reports a late echo as the copy of the newest owed request, so a wait left from
    // an earlier request must not stay.
    if (m_echo.lineEchoes() && !echoSeen)
        m_lateEcho.expect(request);
    else
        m_lateEcho.cancel();
}

bool LineKeeper::settleOwed(const std::uint8_t *frame, std::size_t size)
{
    const auto answered = std::find_if(m_owed.begin(), m_owed.end(), [&](const Owed &owed) {
        return replyFitsRequest(owed.request, frame, size);
    });
    if (answered == m_owed.end())
        return false;
    // The short hold belongs to the newest request: with A and then B owed, an answer to A leaves
    // it in place and an answer to B ends it.
    if (answered + 1 == m_owed.end())
        m_holdUntil = Instant{0};
    m_owed.erase(answered);
    m_lateEcho.cancel();
    return true;
}

void LineKeeper::sending(Instant requestEnd)
{
    m_late.clear(); // what is left is no frame: nothing to set aside
    m_lateScan.reset();
    m_silence.heard(requestEnd);
}

void LineKeeper::holdUnfinished(const Bytes &bytes)
{
    m_late = bytes;
    m_lateScan.reset();
}

void LineKeeper::takeBetween(const std::uint8_t *bytes, std::size_t size, Instant at, bool afterSilence, LineEvents &out)
{
    // A frame starts after a silence: what was held before it is no frame.
    if (afterSilence && !m_late.empty()) {
        out.push_back({LineEvent::Noise, at, m_late});
        m_late.clear();
        m_lateScan.reset();
    }
    Bytes incoming(bytes, bytes + size);
    if (m_lateEcho.waiting()) {
        incoming = m_lateEcho.take(incoming.data(), incoming.size());
        if (m_lateEcho.echoed()) {
            out.push_back({LineEvent::Echo, at, m_owed.back().request});
            m_lateEcho.cancel();
        }
    }
    // A frame at a time: a long run costs its length, never its square.
    for (std::size_t from = 0; from < incoming.size();) {
        // With 100 bytes held, up to 412 are added, 512 in all. The inner minimum keeps the room
        // at 256 or more even if holdUnfinished left a longer run, so the loop moves on.
        const std::size_t piece = std::min(incoming.size() - from, 2 * MaxFrameBytes - std::min(m_late.size(), MaxFrameBytes));
        m_late.insert(m_late.end(), incoming.begin() + std::ptrdiff_t(from), incoming.begin() + std::ptrdiff_t(from + piece));
        from += piece;
        takeLateFrames(at, out);
    }
}

void LineKeeper::takeLateFrames(Instant at, LineEvents &out)
{
    while (const std::size_t length = m_lateScan.leading(m_late.data(), m_late.size())) {
        Bytes frame(m_late.begin(), m_late.begin() + std::ptrdiff_t(length));
        m_late.erase(m_late.begin(), m_late.begin() + std::ptrdiff_t(length));
        m_lateScan.reset();
        // Must come before the event is made, which moves the bytes out of frame.
        settleOwed(frame.data(), frame.size());
        out.push_back({LineEvent::LateFrame, at, std::move(frame)});
    }
    // The scanner has failed every length up to the limit, so no frame starts at the front. A
    // shorter remainder stays held, as later bytes may complete it.
    if (m_late.size() > MaxFrameBytes) {
        out.push_back({LineEvent::Noise, at, m_late});
        m_late.clear();
        m_lateScan.reset();
    }
}

} // namespace relay
