/*
 * Compares arriving bytes with the last write across calls, keeping only a match count; a full
 * copy or a mismatch ends it until expect().
 */
#include "modbus/echo_filter.h"

namespace relay {

void EchoFilter::expect(const Bytes &written, Clock::time_point startBy)
{
    m_expected = written;
    m_matched = 0;
    m_startBy = startBy;
    m_echoed = false;
}

void EchoFilter::cancel()
{
    m_expected.clear();
    m_matched = 0;
}

Bytes EchoFilter::take(const std::uint8_t *bytes, std::size_t size, Clock::time_point now)
{
    Bytes rest;
    std::size_t i = 0;
    if (waiting() && m_matched == 0 && size > 0 && now > m_startBy)
        cancel();
    for (; i < size && waiting(); ++i) {
        if (bytes[i] == m_expected[m_matched]) {
            ++m_matched;
            continue;
        }
        // Matched bytes were never stored; this equal prefix replaces them, copied before cancel()
        // clears it.
        rest.assign(m_expected.begin(), m_expected.begin() + std::ptrdiff_t(m_matched));
        cancel();
        break;
    }
    // After cancel() both sizes are 0, which must not pass for an echo.
    if (!m_expected.empty() && m_matched == m_expected.size()) {
        m_echoed = true;
        cancel();
    }
    rest.insert(rest.end(), bytes + i, bytes + size);
    return rest;
}

} // namespace relay
