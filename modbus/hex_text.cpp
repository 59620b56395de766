/*
 * Turns bytes into upper-case hexadecimal text, one at a time or as a run with a space after or
 * before each pair.
 */
#include "modbus/hex_text.h"

namespace relay {
namespace {
constexpr char kDigits[] = "0123456789ABCDEF";
}

std::string FormatHex(const std::uint8_t &bb)
{
    // The high half picks the first digit: 0x4B gives kDigits[4] and kDigits[11], "4B".
    return {kDigits[bb >> 4], kDigits[bb & 0x0F]};
}

std::string requestEcho(const std::uint8_t *bytes, std::size_t size)
{
    std::string echo;
    echo.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        echo += FormatHex(bytes[i]);
        echo += ' ';
    }
    return echo;
}

std::string receiveDump(const std::uint8_t *bytes, std::size_t size)
{
    std::string dump;
    dump.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        dump += ' ';
        dump += FormatHex(bytes[i]);
    }
    return dump;
}

} // namespace relay
