#pragma once

#include "modbus/rtu_frame.h"

#include <array>
#include <cstdint>
#include <vector>

namespace relay::sim {

using Bytes = relay::Bytes;
using ChannelStates = std::array<std::uint16_t, 4>;

// What became of one complete frame taken off the line.
enum class RequestFate {
    Answered,     // the reply holds the answer, possibly an exception reply
    TooShort,     // fewer than four bytes: no station, function and check bytes
    BadCrc,
    OtherStation, // another station, or the any-address station with another request
    Broadcast,    // station 0: a write carried out, never answered
};

struct Outcome {
    RequestFate fate = RequestFate::Answered;
    Bytes reply;         // empty unless answered
    bool stored = false; // the store coil was written on: keep the channel states
};

// The four-channel relay module as a Modbus RTU slave, without any line. Channel registers
// keep whatever value was written; 0x0055 means on to the console.
class RelayModule
{
public:
    explicit RelayModule(std::uint8_t address, const ChannelStates &channels = {});

    Outcome handle(const Bytes &frame);

    std::uint8_t address() const { return m_address; }
    const ChannelStates &channels() const { return m_channels; }

private:
    Bytes answer(const Bytes &frame);
    Bytes writeRegister(const Bytes &frame);
    Bytes writeCoil(const Bytes &frame, bool &stored);
    Bytes readRegisters(const Bytes &frame);
    Bytes readAddress(const Bytes &frame);
    bool carryOutBroadcast(const Bytes &frame, bool &stored);

    std::uint8_t m_address;
    ChannelStates m_channels;
};

} // namespace relay::sim
