#include "protocol/crc16.h"

#include "protocol/console_state.h"

namespace relay {
namespace {

// One step of the register, kept in a signed 32-bit integer: halving towards minus
// infinity, the 0x7FFF mask and the sign-extended 0xA001 leave the low 16 bits exactly
// as the usual shift-and-xor step of CRC-16/MODBUS.
std::int32_t registerStep(std::int32_t reg)
{
    const bool lowBit = (reg & 1) != 0;
    const std::int32_t halved = (reg - (lowBit ? 1 : 0)) / 2;
    if (lowBit)
        return (halved & 0x7FFF) ^ static_cast<std::int32_t>(0xFFFFA001u);
    return halved & 0x7FFF;
}

std::int32_t crcRegister(const std::uint8_t *data, int last)
{
    std::int32_t reg = -1;
    for (int i = 0; i <= last; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            reg = registerStep(reg);
    }
    if (reg < 0)
        reg += 0x10000;
    return reg;
}

} // namespace

bool Crc16(const std::uint8_t *cmdstring, std::size_t size, int j, ConsoleState &state)
{
    if (j >= 0 && static_cast<std::size_t>(j) >= size)
        return false;
    const std::int32_t crc = crcRegister(cmdstring, j);
    state.HiByte = static_cast<std::uint8_t>(crc & 0xFF);
    state.LoByte = static_cast<std::uint8_t>((crc & 0xFFFFFF00) / 256);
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
