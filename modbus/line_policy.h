#pragma once

#include "modbus/exchange_engine.h"

#include <chrono>
#include <cstddef>
#include <optional>

// How long a master waits on the line and when it asks again, one rule for every program here:
// derived from the baud rate, the request, what lies between the master and the bus, and what
// the program lets a module take.
namespace relay {

// What lies between the master and the bus.
enum class Transport {
    SerialLine,         // the master's own RS-485 adapter
    TransparentGateway, // tcp://: RTU bytes through a gateway
    ConvertingGateway,  // modbus-tcp://: a gateway or relay-busd turns Modbus TCP into RTU
};

// The time a module takes to act on a request before its reply begins, beyond the wire.
constexpr std::chrono::milliseconds ModuleMargin{100};
// Added through a gateway: the network's own delays and the gateway's queue, which may hold a
// request behind other masters' (relay-busd waits up to its own timeout for an absent unit).
constexpr std::chrono::milliseconds GatewayAllowance{1000};
// How long a connection to a network device is waited for.
constexpr std::chrono::milliseconds ConnectTimeout{5000};
// After a broadcast, which no module answers, before the next request: time for the modules to
// carry it out.
constexpr std::chrono::milliseconds BroadcastTurnaround{20};

// The reply wait: the request and the reply on the wire at 11 bits a character, the silence
// before the reply, the module's margin, and the gateway's allowance for either gateway kind.
// A reply size of 0 waits for the reply to begin. A baud rate below 1 counts as 1; whole
// milliseconds, rounded up.
std::chrono::milliseconds replyWait(int baud, std::size_t requestSize, std::size_t replySize, Transport transport,
                                    std::chrono::milliseconds moduleMargin = ModuleMargin);

// Which failed attempts a program asks again.
enum class RetryRule {
    AnyFailure,   // no answer or a damaged reply
    DamagedReply, // a damaged reply only: no answer is an answer (a scan)
    DamagedRead,  // a read whose reply came damaged only: a write never goes out twice behind a client's back
};

// What a program lets its master do.
struct MasterConfig {
    std::chrono::milliseconds moduleMargin = ModuleMargin;
    std::optional<std::chrono::milliseconds> fixedWait; // the user's own wait, in place of the derived one
    int retries = 0;
    RetryRule retryRule = RetryRule::AnyFailure;
    // The reply's own wire time counts in the wait (the wait is for the reply to begin when not).
    bool waitCountsReply = true;
};

// The exchange policy for one request. A broadcast (station 0) gets no reply: its wait is its
// own wire time and the modules' turnaround, nothing is drained after it, and it goes out once.
ExchangePolicy exchangePolicy(int baud, const Bytes &request, Transport transport, const MasterConfig &config);

} // namespace relay
