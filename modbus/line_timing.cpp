#include "modbus/line_timing.h"

#include <algorithm>
#include <cstdint>

namespace relay {

std::chrono::microseconds characterTime(int baud, int halfCharacters, int halfBitsPerCharacter)
{
    // halfCharacters * halfBits quarter bits, at baud bits a second: 250000 * n / baud microseconds.
    const std::int64_t rate = std::max(baud, 1);
    const std::int64_t scaled = std::int64_t(halfCharacters) * halfBitsPerCharacter * 250000;
    return std::chrono::microseconds((scaled + rate - 1) / rate);
}

std::chrono::microseconds frameSilence(int baud, int halfBitsPerCharacter)
{
    constexpr int SilenceHalfCharacters = 7;
    return std::max(MinFrameSilence, characterTime(baud, SilenceHalfCharacters, halfBitsPerCharacter));
}

} // namespace relay
