#pragma once

#include "protocol/request_frame.h"
#include "serial/line_settings.h"

#include <cstdint>

// The requests relay-ctl sends, each sealed with its check bytes.
namespace relay::ctl {

// Channel 1 to 4 high (0x0055) or low, as the console's set buttons write it.
Frame channelWriteRequest(std::uint8_t station, int channel, bool high);
// Coil 0 on: the module keeps its channel states.
Frame storeRequest(std::uint8_t station);
Frame readRequest(std::uint8_t station, std::uint16_t start, std::uint16_t count);
Frame channelReadRequest(std::uint8_t station, int channel);
Frame readAddressRequest();
Frame addressChangeRequest(std::uint8_t station, std::uint8_t newAddress);

// How long to wait for a reply at a baud rate: see line_settings.h.
using relay::replyTimeoutMs;
using relay::ReplyMarginMs;
// Added to that timeout through a network gateway: the network's own delays, and a gateway
// that waits for the bus before it answers.
constexpr int NetworkReplyAllowanceMs = 1000;

} // namespace relay::ctl
