/*
 * Cuts a byte stream into frames in two ways. A request whose expected length and CRC both hold is
 * emitted at once; other bytes wait until the line has been silent for m_silence and are then
 * emitted as they stand. Each frame carries its first and last byte times.
 */
#include "sim/request_framer.h"

#include "common/frame_line.h"
#include "common/log_categories.h"
#include "modbus/line_timing.h"
#include "modbus/rtu_frame.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

namespace relay::sim {
namespace {

// Noise without a pause must not grow the buffer without end; no RTU frame is this long.
constexpr int MaxFrameBytes = 512;

} // namespace

int quietGapMs(int baud)
{
    // Rounded up so the gap is never shorter than the silence: 1750 µs gives 2 ms.
    return int(std::chrono::ceil<std::chrono::milliseconds>(frameSilence(baud)).count());
}

int splitGapMs(int baud)
{
    // At high rates the quotient drops below one and would floor to 0.
    return std::max(1, int(std::floor(1.5 * RtuBitsPerCharacter * 1000.0 / baud)));
}

RequestFramer::RequestFramer(std::chrono::microseconds silence, QObject *parent) : QObject(parent), m_silence(silence)
{
    connect(&m_quiet, &PreciseTimer::timeout, this, &RequestFramer::finishFrame);
}

void RequestFramer::take(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    m_lastByteTime = monotonicSeconds();
    if (m_pending.isEmpty())
        m_firstByteTime = m_lastByteTime;
    // With 500 bytes pending, only 12 of 20 new ones are kept, yet the silence still restarts.
    m_pending.append(bytes.left(std::max<qsizetype>(0, MaxFrameBytes - m_pending.size())));
    takeCompleteRequests();
    if (m_pending.isEmpty())
        m_quiet.stop();
    else
        m_quiet.startAt(PreciseTimer::Clock::now() + m_silence);
}

void RequestFramer::takeCompleteRequests()
{
    while (!m_pending.isEmpty()) {
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(m_pending.constData());
        const auto size = expectedRequestSize(bytes, std::size_t(m_pending.size()));
        // A failed CRC skips no bytes; they wait for the silence.
        if (!size || std::size_t(m_pending.size()) < *size || !RtuFrame::crcHolds(bytes, *size))
            return;
        const QByteArray frame = m_pending.left(qsizetype(*size));
        m_pending.remove(0, qsizetype(*size));
        qCDebug(lcSim) << "a whole request of" << frame.size() << "bytes by its length and CRC";
        emit frameComplete(frame, m_firstByteTime, m_lastByteTime);
        m_firstByteTime = m_lastByteTime;
    }
}

void RequestFramer::finishFrame()
{
    const QByteArray frame = m_pending;
    // Cleared before emitting, so a receiver that leads back to take starts afresh.
    m_pending.clear();
    qCDebug(lcSim) << frame.size() << "bytes ended by the line's silence";
    emit frameComplete(frame, m_firstByteTime, m_lastByteTime);
}

} // namespace relay::sim
