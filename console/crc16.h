#pragma once

#include "modbus/crc16_modbus.h"

#include <cstddef>
#include <cstdint>

namespace relay {

struct ConsoleState;

// CRC-16/MODBUS over bytes 0 to j of the frame. The check bytes go into the console state:
// HiByte takes the low-order byte, LoByte the high-order byte, since check bytes travel
// low-order byte first. A j below 0 covers no byte. A j beyond the frame is refused
// (returns false) and leaves HiByte and LoByte as they were.
bool Crc16(const std::uint8_t *cmdstring, std::size_t size, int j, ConsoleState &state);

} // namespace relay
