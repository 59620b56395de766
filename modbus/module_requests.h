#pragma once

#include "modbus/rtu_frame.h"

#include <cstdint>
#include <optional>
#include <vector>

// The requests every master sends to the relay module, each sealed with its check bytes, and
// the replies built from a request.
namespace relay {

// A read of count holding registers from start.
Frame readRegistersRequest(std::uint8_t station, std::uint16_t start, std::uint16_t count);
// Switches channel 1 to 4 on (0x0055) or off; throws std::out_of_range for another channel.
Frame channelWriteRequest(std::uint8_t station, int channel, bool on);
// A read of the one register of channel 1 to 4.
Frame channelReadRequest(std::uint8_t station, int channel);

// The request as bytes on the wire.
Bytes frameBytes(const Frame &request);

// The exception reply to an RTU request (its station, its function with the exception flag,
// the code), sealed. The request must hold at least station and function.
Bytes exceptionReply(const Bytes &request, std::uint8_t code);

// The register values of a sound read reply of count registers from station; nothing for
// another reply.
std::optional<std::vector<std::uint16_t>> registerValues(const Bytes &reply, std::uint8_t station, std::uint16_t count);

} // namespace relay
