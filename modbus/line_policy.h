#pragma once

#include <chrono>
#include <cstddef>

// How long a master waits for a module's reply, one rule for every program here.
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

// The reply wait: the request and the reply on the wire at 11 bits a character, the silence
// before the reply, the module's margin, and the gateway's allowance for either gateway kind.
// A baud rate below 1 counts as 1; whole milliseconds, rounded up.
std::chrono::milliseconds replyWait(int baud, std::size_t requestSize, std::size_t replySize, Transport transport,
                                    std::chrono::milliseconds moduleMargin = ModuleMargin);

} // namespace relay
