/*
 * Turns the index of the last byte covered into the byte count crc16Modbus takes.
 */
#include "console/crc16.h"

#include "console/console_state.h"
#include "modbus/rtu_frame.h"

namespace relay {

bool Crc16(const std::uint8_t *cmdstring, std::size_t size, int j, ConsoleState &state)
{
    // The sign test comes first: a negative j cast to size_t would become huge.
    if (j >= 0 && static_cast<std::size_t>(j) >= size)
        return false;
    const std::uint16_t crc = crc16Modbus(cmdstring, j < 0 ? 0 : static_cast<std::size_t>(j) + 1);
    state.HiByte = lowByte(crc);
    state.LoByte = highByte(crc);
    return true;
}

} // namespace relay
