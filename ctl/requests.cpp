/*
 * Builds request frames, each passed through sealed before it is returned, and works out how long
 * a scan waits at one address.
 */
#include "ctl/requests.h"

#include "modbus/line_timing.h"
#include "modbus/modbus.h"
#include "modbus/rtu_frame.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace relay::ctl {
namespace {

namespace mb = modbus;

// Both words go out high byte first; the two zeros at the end hold the place of the check bytes.
Frame wordRequest(std::uint8_t station, std::uint8_t function, std::uint16_t first, std::uint16_t second)
{
    return sealed({station, function, highByte(first), lowByte(first), highByte(second), lowByte(second), 0, 0});
}

} // namespace

Frame storeRequest(std::uint8_t station)
{
    return wordRequest(station, mb::WriteSingleCoil, mb::StoreCoil, mb::CoilOn);
}

Frame readAddressRequest() { return sealed(readAddressFrame()); }

Frame addressChangeRequest(std::uint8_t station, std::uint8_t newAddress)
{
    return sealed(changeAddressFrame(station, newAddress));
}

std::chrono::microseconds scanWait(int baud, int requestBytes, double turnaroundMs)
{
    using namespace std::chrono;
    const microseconds floor = frameSilence(baud) + ScanFloorMargin;
    // Rounded up to whole microseconds: 4 ms gives 4400, and 4650 with the margin, which counts
    // only when it exceeds the floor.
    const auto turnaround = microseconds(static_cast<long long>(std::ceil(ScanTurnaroundFactor * turnaroundMs * 1000)))
        + ScanTurnaroundMargin;
    return characterTime(baud, 2 * requestBytes) + std::max(floor, turnaround);
}

} // namespace relay::ctl
