/*
 * Computes the Modbus CRC-16 bit by bit and stores it in the console state as two bytes.
 */
#include "protocol/crc16.h"

#include "protocol/console_state.h"
#include "protocol/rtu_frame.h"

namespace relay {

// j is the index of the last byte covered; a negative j covers none and yields 0xFFFF.
bool Crc16(const std::uint8_t *cmdstring, std::size_t size, int j, ConsoleState &state)
{
    if (j >= 0 && static_cast<std::size_t>(j) >= size)
        return false;
    const std::uint16_t crc = crc16Modbus(cmdstring, j < 0 ? 0 : static_cast<std::size_t>(j) + 1);
    // HiByte takes the CRC's low byte, which RTU sends first.
    state.HiByte = lowByte(crc);
    state.LoByte = highByte(crc);
    return true;
}
std::uint16_t crc16Modbus(const std::uint8_t *data, std::size_t size)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

} // namespace relay
