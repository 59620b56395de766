#include "sim/relay_module.h"

#include "modbus/modbus.h"
#include "modbus/module_requests.h"
#include "modbus/rtu_frame.h"

#include <algorithm>
#include <optional>

namespace relay::sim {
namespace {

namespace mb = relay::modbus;

// Every request the module knows is station, function, four data bytes and two check bytes.
constexpr std::size_t RequestSize = 8;
constexpr std::size_t CheckSize = RtuFrame::CheckSize;
constexpr std::uint16_t LastRegister = 0x00FF;
// The data bytes of the read-address request, 02 00 00 01.
constexpr std::array<std::uint8_t, 4> ReadAddressData = {0x02, 0x00, 0x00, 0x01};

std::uint16_t wordAt(const Bytes &frame, std::size_t index) { return relay::wordAt(frame.data(), index); }

std::optional<std::size_t> channelIndex(std::uint16_t reg)
{
    const int channel = channelOfRegister(reg);
    if (channel == 0)
        return std::nullopt;
    return static_cast<std::size_t>(channel - 1);
}

Bytes sealed(Bytes body) { return RtuFrame::sealed(std::move(body)).bytes(); }

bool isReadAddressRequest(const Bytes &frame)
{
    return frame.size() == RequestSize && frame[1] == mb::ReadAddress
        && std::equal(ReadAddressData.begin(), ReadAddressData.end(), frame.begin() + 2);
}

// The request's station and data with the check bytes left off, ready to be sealed again.
Bytes echoOf(const Bytes &frame, std::uint8_t station)
{
    Bytes echo(frame.begin(), frame.end() - CheckSize);
    echo[0] = station;
    return echo;
}

} // namespace

RelayModule::RelayModule(std::uint8_t address, const ChannelStates &channels)
    : m_address(address), m_channels(channels)
{
}

Outcome RelayModule::handle(const Bytes &frame)
{
    Outcome outcome;
    if (frame.size() < 2 + CheckSize) {
        outcome.fate = RequestFate::TooShort;
    } else if (!RtuFrame::crcHolds(frame.data(), frame.size())) {
        outcome.fate = RequestFate::BadCrc;
    } else if (frame[0] == mb::BroadcastStation) {
        outcome.fate = carryOutBroadcast(frame, outcome.stored) ? RequestFate::Broadcast : RequestFate::OtherStation;
    } else if (frame[0] == mb::AnyAddressStation && isReadAddressRequest(frame)) {
        outcome.reply = readAddress(frame);
    } else if (frame[0] != m_address) {
        outcome.fate = RequestFate::OtherStation;
    } else if (frame[1] == mb::WriteSingleCoil) {
        outcome.reply = writeCoil(frame, outcome.stored);
    } else {
        outcome.reply = answer(frame);
    }
    return outcome;
}

Bytes RelayModule::answer(const Bytes &frame)
{
    const std::uint8_t function = frame[1];
    const bool known = function == mb::ReadHoldingRegisters || function == mb::WriteSingleRegister
        || function == mb::ReadAddress;
    if (!known)
        return exceptionReply(frame, mb::IllegalFunction);
    if (frame.size() != RequestSize)
        return exceptionReply(frame, mb::IllegalDataValue);
    if (function == mb::ReadHoldingRegisters)
        return readRegisters(frame);
    if (function == mb::WriteSingleRegister)
        return writeRegister(frame);
    return readAddress(frame);
}

// A channel write answers in the module's own form: address, 06, the channel number 1 to 4,
// the value, 00. An address change answers from the new address with the plain echo.
Bytes RelayModule::writeRegister(const Bytes &frame)
{
    const std::uint16_t reg = wordAt(frame, 2);
    const std::uint16_t value = wordAt(frame, 4);
    if (const auto index = channelIndex(reg)) {
        m_channels[*index] = value;
        return sealed({m_address, mb::WriteSingleRegister, static_cast<std::uint8_t>(*index + 1),
                       highByte(value), lowByte(value), 0x00});
    }
    if (reg != mb::AddressRegister)
        return exceptionReply(frame, mb::IllegalDataAddress);
    if (value < mb::MinAddress || value > mb::MaxAddress)
        return exceptionReply(frame, mb::IllegalDataValue);
    m_address = static_cast<std::uint8_t>(value);
    return sealed(echoOf(frame, m_address));
}

// Coil 0 on keeps the channel states; coil 0 off is accepted and changes nothing.
Bytes RelayModule::writeCoil(const Bytes &frame, bool &stored)
{
    if (frame.size() != RequestSize)
        return exceptionReply(frame, mb::IllegalDataValue);
    const std::uint16_t value = wordAt(frame, 4);
    if (value != mb::CoilOn && value != mb::CoilOff)
        return exceptionReply(frame, mb::IllegalDataValue);
    if (wordAt(frame, 2) != mb::StoreCoil)
        return exceptionReply(frame, mb::IllegalDataAddress);
    stored = value == mb::CoilOn;
    return sealed(echoOf(frame, m_address));
}

// A broadcast write does what the same write to the module's own address does; false for a
// read or another function sent to everyone, which is ignored, as no one may answer it.
bool RelayModule::carryOutBroadcast(const Bytes &frame, bool &stored)
{
    if (frame.size() != RequestSize)
        return false;
    if (frame[1] == mb::WriteSingleCoil)
        writeCoil(frame, stored);
    else if (frame[1] == mb::WriteSingleRegister)
        writeRegister(frame);
    else
        return false;
    return true;
}

Bytes RelayModule::readRegisters(const Bytes &frame)
{
    const std::uint16_t start = wordAt(frame, 2);
    const std::uint16_t quantity = wordAt(frame, 4);
    if (quantity < 1 || quantity > mb::MaxReadQuantity)
        return exceptionReply(frame, mb::IllegalDataValue);
    if (start + quantity - 1 > LastRegister)
        return exceptionReply(frame, mb::IllegalDataAddress);
    Bytes reply = {m_address, mb::ReadHoldingRegisters, static_cast<std::uint8_t>(2 * quantity)};
    for (int reg = start; reg < start + quantity; ++reg) {
        const auto index = channelIndex(static_cast<std::uint16_t>(reg));
        const std::uint16_t value = index ? m_channels[*index] : 0;
        reply.push_back(highByte(value));
        reply.push_back(lowByte(value));
    }
    return sealed(reply);
}

Bytes RelayModule::readAddress(const Bytes &frame)
{
    if (!isReadAddressRequest(frame))
        return exceptionReply(frame, mb::IllegalDataValue);
    return sealed({m_address, mb::ReadAddress, 0x02, 0x00, m_address});
}

} // namespace relay::sim
