#pragma once

#include <chrono>

#include "console/request_frame.h"
#include "line/line_settings.h"

#include <cstdint>

// The requests relay-ctl sends beside those of modbus/module_requests.h, each sealed with its
// check bytes.
namespace relay::ctl {

// Coil 0 on: the module keeps its channel states.
Frame storeRequest(std::uint8_t station);
Frame readAddressRequest();
Frame addressChangeRequest(std::uint8_t station, std::uint8_t newAddress);

// relay-ctl's margin for the module to act in the reply wait (see line_policy.h) covers slow
// modules (other masters wait 0.5 to 3 s).
constexpr int SlowModuleMarginMs = 1000;

// A scan waits this long at each address until a module has answered: modules slower than
// this are still found when their late reply comes during the rest of the scan.
constexpr int ScanFirstMarginMs = 10;
// After the last address: a module slower than the waits near the end of the range has this
// long for its late reply, beyond the reply's own time.
constexpr int ScanLingerMarginMs = 50;
constexpr int ScanNetworkAllowanceMs = 100; // more through a gateway
// A slave built on libmodbus takes the first frame after a request for another station for
// that request's reply, for as long as its reply wait (500 ms by default) from the request.
constexpr int LibmodbusReplyWaitMs = 500;
constexpr int LibmodbusMarginMs = 50;
// Once modules have answered, the wait for the reply to begin after the request has gone
// out: the turnaround estimated from them (see TurnaroundEstimate; a high percentile already)
// times this factor and a margin, never below the floor. A module slower than that is still
// found when its late reply comes.
constexpr double ScanTurnaroundFactor = 1.1;
constexpr std::chrono::microseconds ScanTurnaroundMargin{250};
constexpr std::chrono::microseconds ScanFloorMargin{500}; // beyond the silence, for the event loop's latency

// The wait at a scanned address from the write: the request's own time and the above.
std::chrono::microseconds scanWait(int baud, int requestBytes, double turnaroundMs);

} // namespace relay::ctl
