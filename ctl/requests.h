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

// How long to wait for a reply at a baud rate: see line_settings.h. relay-ctl's margin for the
// module to act covers slow modules (other masters wait 0.5 to 3 s).
using relay::replyTimeoutMs;
constexpr int SlowModuleMarginMs = 1000;
// Added to that timeout through a network gateway: the network's own delays, and a gateway
// that waits for the bus before it answers.
constexpr int NetworkReplyAllowanceMs = 1000;

// A scan waits this long at each address until a module has answered: modules slower than
// this are still found when their late reply comes during the rest of the scan.
constexpr int ScanFirstMarginMs = 50;
constexpr int ScanNetworkAllowanceMs = 100; // more through a gateway
// A slave built on libmodbus takes the first frame after a request for another station for
// that request's reply, for as long as its reply wait (500 ms by default) from the request.
constexpr int LibmodbusReplyWaitMs = 500;
constexpr int LibmodbusMarginMs = 50;
// Once modules have answered, the wait for the reply to begin after the request has gone
// out: the slowest turnaround measured times this factor, never below the floor.
constexpr double ScanTurnaroundFactor = 1.25;
constexpr int ScanFloorMarginMs = 1; // beyond the silence, for the timer's own grain

// The wait at a scanned address from the write: the request's own time and the above.
int scanWaitMs(int baud, int requestBytes, double slowestTurnaroundMs);

} // namespace relay::ctl
