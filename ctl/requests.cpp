#include "ctl/requests.h"

#include "protocol/console_state.h"
#include "protocol/modbus.h"


namespace relay::ctl {
namespace {

namespace mb = modbus;

std::uint8_t highByte(std::uint16_t word) { return static_cast<std::uint8_t>(word >> 8); }
std::uint8_t lowByte(std::uint16_t word) { return static_cast<std::uint8_t>(word & 0xFF); }

Frame sealed(Frame frame)
{
    ConsoleState unused;
    sealFrame(frame, unused);
    return frame;
}

Frame wordRequest(std::uint8_t station, std::uint8_t function, std::uint16_t first, std::uint16_t second)
{
    return sealed({station, function, highByte(first), lowByte(first), highByte(second), lowByte(second), 0, 0});
}

} // namespace

std::uint16_t channelRegister(int channel)
{
    return mb::ChannelRegisters.at(std::size_t(channel - 1));
}

Frame channelWriteRequest(std::uint8_t station, int channel, bool high)
{
    return wordRequest(station, mb::WriteSingleRegister, channelRegister(channel), high ? mb::RelayHigh : mb::RelayLow);
}

Frame storeRequest(std::uint8_t station)
{
    return wordRequest(station, mb::WriteSingleCoil, mb::StoreCoil, mb::CoilOn);
}

Frame readRequest(std::uint8_t station, std::uint16_t start, std::uint16_t count)
{
    return wordRequest(station, mb::ReadHoldingRegisters, start, count);
}

Frame channelReadRequest(std::uint8_t station, int channel)
{
    return readRequest(station, channelRegister(channel), 1);
}

Frame readAddressRequest() { return sealed(readAddressFrame()); }

Frame addressChangeRequest(std::uint8_t station, std::uint8_t newAddress)
{
    return sealed(changeAddressFrame(station, newAddress));
}

} // namespace relay::ctl
