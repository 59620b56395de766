#include "modbus/line_policy.h"

#include "modbus/line_timing.h"

namespace relay {

std::chrono::milliseconds replyWait(int baud, std::size_t requestSize, std::size_t replySize, Transport transport,
                                    std::chrono::milliseconds moduleMargin)
{
    const auto wire = characterTime(baud, int(2 * (requestSize + replySize))) + frameSilence(baud);
    const auto allowance = transport == Transport::SerialLine ? std::chrono::milliseconds(0) : GatewayAllowance;
    return std::chrono::ceil<std::chrono::milliseconds>(wire) + moduleMargin + allowance;
}

} // namespace relay
