#pragma once

// What the fuzz targets share: a check that stops the run with a message, so that libFuzzer
// keeps the input as a crash, a second CRC-16/MODBUS to check frames against, and trimming
// as Qt trims.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition, what)                                                         \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "check failed at %s:%d: %s (%s)\n", __FILE__, __LINE__,   \
                         what, #condition);                                                 \
            std::abort();                                                                   \
        }                                                                                   \
    } while (false)

namespace fuzz {

// What QByteArray::trimmed takes off.
inline bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

inline std::string trim(const std::string &text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && isTrimmed(text[begin]))
        ++begin;
    while (end > begin && isTrimmed(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Table-driven, reflected polynomial 0xA001, register starting at 0xFFFF.
inline std::uint16_t modelCrc(const std::uint8_t *data, std::size_t size)
{
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned n = 0; n < 256; ++n) {
            unsigned value = n;
            for (int bit = 0; bit < 8; ++bit)
                value = (value & 1) ? (value >> 1) ^ 0xA001 : value >> 1;
            t[n] = std::uint16_t(value);
        }
        return t;
    }();
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i)
        crc = std::uint16_t((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
    return crc;
}

} // namespace fuzz
