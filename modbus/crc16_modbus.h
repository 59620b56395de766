#pragma once

#include <cstddef>
#include <cstdint>

namespace relay {

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial value 0xFFFF) over size bytes, as a plain
// 16-bit value; check bytes travel low-order byte first.
std::uint16_t crc16Modbus(const std::uint8_t *data, std::size_t size);

} // namespace relay
