#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace relay {

// Two upper-case hexadecimal digits, a leading 0 below 16.
std::string FormatHex(const std::uint8_t &bb);

// Each byte text followed by one space: "01 03 00 01 00 04 15 C9 ".
std::string requestEcho(const std::uint8_t *bytes, std::size_t size);
// Each byte text preceded by one space: " 01 03 02 00 55 78 7B"; empty for no bytes.
std::string receiveDump(const std::uint8_t *bytes, std::size_t size);

} // namespace relay
