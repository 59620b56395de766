/*
 * Builds the eight-byte requests and takes register values back out of read replies. The request
 * builders all end in one helper that lays both words out high byte first and has the check bytes
 * filled in last.
 */
#include "modbus/module_requests.h"

#include "modbus/modbus.h"

namespace relay {

namespace mb = modbus;

namespace {

Frame wordRequest(std::uint8_t station, std::uint8_t function, std::uint16_t first, std::uint16_t second)
{
    // The two zeros only hold the places of the check bytes; sealed overwrites them.
    return sealed({station, function, highByte(first), lowByte(first), highByte(second), lowByte(second), 0, 0});
}

} // namespace

Frame readRegistersRequest(std::uint8_t station, std::uint16_t start, std::uint16_t count)
{
    return wordRequest(station, mb::ReadHoldingRegisters, start, count);
}

Frame channelWriteRequest(std::uint8_t station, int channel, bool on)
{
    return wordRequest(station, mb::WriteSingleRegister, registerOfChannel(channel), on ? mb::RelayHigh : mb::RelayLow);
}

Frame channelReadRequest(std::uint8_t station, int channel)
{
    return readRegistersRequest(station, registerOfChannel(channel), 1);
}

Bytes frameBytes(const Frame &request) { return Bytes(request.begin(), request.end()); }

Bytes exceptionReply(const Bytes &request, std::uint8_t code)
{
    // at() throws std::out_of_range for a request of fewer than two bytes.
    return RtuFrame::sealed({request.at(0), std::uint8_t(request.at(1) | mb::ExceptionFlag), code}).bytes();
}

std::optional<std::vector<std::uint16_t>> registerValues(const Bytes &reply, std::uint8_t station, std::uint16_t count)
{
    const std::size_t size = 3 + 2 * std::size_t(count) + RtuFrame::CheckSize;
    // The size is compared first so that the indexes after it exist: two registers need 3 + 4 + 2
    // = 9 bytes. The check bytes count towards the size but are not verified here.
    if (reply.size() != size || reply[0] != station || reply[1] != mb::ReadHoldingRegisters || reply[2] != 2 * count)
        return std::nullopt;
    std::vector<std::uint16_t> values;
    for (std::size_t i = 0; i < count; ++i)
        values.push_back(wordAt(reply.data(), 3 + 2 * i));
    return values;
}

} // namespace relay
