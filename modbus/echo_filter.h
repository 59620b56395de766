#pragma once

#include "modbus/rtu_frame.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace relay {

// A 2-wire RS-485 adapter hears its own transmitter: every byte written comes back at once.
// The filter takes an exact copy of the bytes just written off the start of what arrives
// next, and gives back everything else in order. A copy that breaks off is no echo: the bytes
// held for it are given back, ahead of the byte that broke it.
class EchoFilter
{
public:
    using Clock = std::chrono::steady_clock;

    // After a write: the next bytes may be these. When startBy is set, a copy whose first byte
    // arrives later is no echo (a reply cannot start while the request is still going out).
    void expect(const Bytes &written, Clock::time_point startBy = Clock::time_point::max());
    void cancel();

    // The bytes that arrived at now, less the echo.
    Bytes take(const std::uint8_t *bytes, std::size_t size, Clock::time_point now = Clock::now());

    bool waiting() const { return m_matched < m_expected.size(); } // a copy may still come or continue
    bool echoed() const { return m_echoed; }                       // a whole copy came since expect()
    std::size_t held() const { return m_matched; }

private:
    Bytes m_expected;
    std::size_t m_matched = 0;
    Clock::time_point m_startBy = Clock::time_point::max();
    bool m_echoed = false;
};

} // namespace relay
