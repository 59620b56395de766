#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace relay {

// A device reached through a network: a gateway between TCP and the RS-485 bus.
struct NetworkDevice {
    enum class Mode {
        Transparent, // tcp://HOST:PORT: RTU frames travel over TCP as they are
        Converting,  // modbus-tcp://HOST[:PORT]: Modbus TCP (MBAP header and PDU) on the network side
    };
    Mode mode = Mode::Transparent;
    std::string host; // a name or an address; an IPv6 address without its brackets
    std::uint16_t port = 0;
};

constexpr std::uint16_t ModbusTcpDefaultPort = 502;

// True when the name starts like a network device ("tcp://" or "modbus-tcp://"); such a name
// is never a path, even when it does not parse.
bool isNetworkDeviceName(const std::string &name);

struct ParsedNetworkDevice {
    std::optional<NetworkDevice> device;
    std::string error; // what is wrong, in words, when device is empty
};

// Reads "tcp://HOST:PORT" or "modbus-tcp://HOST[:PORT]" (502 by default). HOST is a name of
// letters, digits, '-' and '.', an IPv4 address, or an IPv6 address in brackets; PORT is 1 to
// 65535. Nothing else may follow.
ParsedNetworkDevice parseNetworkDevice(const std::string &name);

// The name as parseNetworkDevice reads it back.
std::string networkDeviceName(const NetworkDevice &device);

} // namespace relay
