/*
 * Builds one register read in RTU form, wraps that same frame for Modbus TCP, and judges whether
 * the bytes received so far answer the one or the other.
 */
#include "modbus/gateway_probe.h"

#include "modbus/mbap.h"
#include "modbus/modbus.h"
#include "modbus/reply_check.h"

namespace relay {
namespace {

std::uint16_t word(const std::uint8_t *at) { return std::uint16_t(at[0] << 8 | at[1]); }

} // namespace

Bytes rtuProbe(std::uint8_t station)
{
    return RtuFrame::sealed({station, modbus::ReadHoldingRegisters, 0x00, 0x01, 0x00, 0x01}).bytes();
}

Bytes modbusTcpProbe(std::uint8_t station)
{
    const Bytes frame = rtuProbe(station);
    // The optional holds a value here: the frame was sealed just above, so its CRC holds, and its
    // PDU is only five bytes.
    return *mbapFromRtu(frame.data(), frame.size(), ProbeTransaction);
}

ProbeAnswer answerToModbusTcpProbe(const std::uint8_t *bytes, std::size_t size, std::uint8_t station)
{
    if (size < MbapHeaderSize + 1)
        return ProbeAnswer::None;
    const std::uint16_t length = word(bytes + 4);
    const std::uint8_t function = bytes[MbapHeaderSize];
    const bool header = word(bytes) == ProbeTransaction && word(bytes + 2) == ModbusProtocolId
                        && length >= MinMbapLength && length <= MaxMbapLength && bytes[6] == station;
    // The length counts from the station byte, the header's last: a one-register reply has length
    // 5 and is whole at 11 bytes.
    const bool whole = size >= MbapHeaderSize - 1 + length;
    // An exception reply carries the flag on top of the function, so 0x83 passes as 0x03.
    const bool readReply = (function & ~modbus::ExceptionFlag) == modbus::ReadHoldingRegisters;
    return header && whole && readReply ? ProbeAnswer::ModbusTcp : ProbeAnswer::None;
}

ProbeAnswer answerToRtuProbe(const std::uint8_t *bytes, std::size_t size, std::uint8_t station)
{
    return replyFitsRequest(rtuProbe(station), bytes, size) ? ProbeAnswer::Rtu : ProbeAnswer::None;
}

} // namespace relay
