/*
 * Works out how long to wait for a reply and how often to ask again. exchangePolicy deals with
 * broadcasts first, then takes the fixed wait or the one replyWait derives, and last applies the
 * retry rule.
 */
#include "modbus/line_policy.h"

#include "modbus/line_timing.h"
#include "modbus/modbus.h"
#include "modbus/reply_check.h"

namespace relay {

using std::chrono::milliseconds;

milliseconds replyWait(int baud, std::size_t requestSize, std::size_t replySize, Transport transport, milliseconds moduleMargin)
{
    const auto wire = characterTime(baud, int(2 * (requestSize + replySize))) + frameSilence(baud);
    const auto allowance = transport == Transport::SerialLine ? milliseconds(0) : GatewayAllowance;
    // For 8 bytes out and 13 back at 9600 baud, 24063 + 4011 microseconds round up to 29 ms: with
    // a margin of 100 ms that makes 129 ms on a serial line and 1129 ms through a gateway.
    return std::chrono::ceil<milliseconds>(wire) + moduleMargin + allowance;
}

static bool isRead(std::uint8_t function) { return function >= 1 && function <= 4; }

ExchangePolicy exchangePolicy(int baud, const Bytes &request, Transport transport, const MasterConfig &config)
{
    ExchangePolicy policy;
    if (!request.empty() && request[0] == modbus::BroadcastStation) {
        policy.timeoutMs = int((std::chrono::ceil<milliseconds>(characterTime(baud, int(2 * request.size()))) + BroadcastTurnaround).count());
        policy.drainMs = 0;
        return policy;
    }
    const std::size_t replySize = config.waitCountsReply ? expectedReplySize(request, nullptr, 0).value_or(WriteReplySize) : 0;
    policy.timeoutMs = int(config.fixedWait.value_or(replyWait(baud, request.size(), replySize, transport, config.moduleMargin)).count());
    switch (config.retryRule) {
    case RetryRule::AnyFailure:
        policy.retries = config.retries;
        break;
    case RetryRule::DamagedReply:
        policy.retries = config.retries;
        policy.retryNoAnswer = false;
        break;
    case RetryRule::DamagedRead:
        // A request too short to have a function byte counts as no read and gets no retries.
        policy.retries = request.size() > 1 && isRead(request[1]) ? config.retries : 0;
        policy.retryNoAnswer = false;
        break;
    }
    return policy;
}

} // namespace relay
