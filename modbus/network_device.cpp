/*
 * Turns the text name of a network gateway into its mode, host and port, and back again. Parsing
 * strips the scheme, which settles the mode, then splits the rest into host and port text, and
 * only then reads the port as a number. Each step stops at its first problem and passes a message
 * up in words; no exception is thrown for a malformed name. Hosts are checked by their characters
 * alone and nothing is looked up.
 */
#include "modbus/network_device.h"

#include <algorithm>
#include <cctype>

namespace relay {

namespace {

const std::string TransparentScheme = "tcp://";
const std::string ConvertingScheme = "modbus-tcp://";

// Longest host name DNS allows.
constexpr std::size_t LongestHost = 253;

bool startsWith(const std::string &text, const std::string &prefix)
{
    // compare takes at most prefix.size() characters, so a text shorter than the prefix simply
    // compares unequal and needs no length check.
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isHostNameCharacter(char c)
{
    // The cast matters because isalnum is undefined for the negative values a plain char can hold.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

bool isIpv6Character(char c)
{
    // The dot admits the dotted IPv4 tail that an IPv6 address may end in.
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

ParsedNetworkDevice failed(std::string why) { return {std::nullopt, std::move(why)}; }

std::optional<std::uint16_t> portNumber(const std::string &digits)
{
    // At most five digits reach std::stol, so it can neither throw nor overflow. A leading zero is
    // refused, so "0502" fails here, while "70000" passes and is stopped by the range check below.
    if (digits.empty() || digits.size() > 5 || digits[0] == '0'
        || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const long value = std::stol(digits);
    if (value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Splits "HOST[:PORT]" or "[V6][:PORT]" into host and port text; hasPort tells whether a
// colon introduced a port.
bool splitHostAndPort(const std::string &rest, std::string &host, std::string &port, bool &hasPort, std::string &error)
{
    std::size_t hostEnd = 0;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "the IPv6 address has no closing bracket";
            return false;
        }
        host = rest.substr(1, close - 1);
        // A colon is required, so an IPv4 address in brackets is refused.
        if (host.empty() || host.find(':') == std::string::npos
            || !std::all_of(host.begin(), host.end(), isIpv6Character)) {
            error = "\"" + host + "\" in brackets is not an IPv6 address";
            return false;
        }
        hostEnd = close + 1;
    } else {
        // Without a colon find gives npos, and min turns that into the end of the text.
        // "gateway:502" gives hostEnd 7 and "gateway" as host.
        hostEnd = std::min(rest.find(':'), rest.size());
        host = rest.substr(0, hostEnd);
        if (host.empty()) {
            error = "no host is given";
            return false;
        }
        if (host.size() > LongestHost || !std::all_of(host.begin(), host.end(), isHostNameCharacter)) {
            error = "\"" + host.substr(0, 40) + "\" is not a host name or address (an IPv6 address goes in brackets)";
            return false;
        }
    }
    hasPort = hostEnd < rest.size();
    // Only text after a closing bracket can fail here; the other branch ends its host at a colon
    // or at the end.
    if (hasPort && rest[hostEnd] != ':') {
        error = "only \":PORT\" may follow the host";
        return false;
    }
    // A colon with nothing after it leaves hasPort true and port empty, so parseNetworkDevice
    // rejects the name instead of using the default port.
    port = hasPort ? rest.substr(hostEnd + 1) : std::string();
    return true;
}

} // namespace

bool isNetworkDeviceName(const std::string &name)
{
    return startsWith(name, TransparentScheme) || startsWith(name, ConvertingScheme);
}

ParsedNetworkDevice parseNetworkDevice(const std::string &name)
{
    NetworkDevice device;
    std::string rest;
    if (startsWith(name, TransparentScheme)) {
        device.mode = NetworkDevice::Mode::Transparent;
        rest = name.substr(TransparentScheme.size());
    } else if (startsWith(name, ConvertingScheme)) {
        device.mode = NetworkDevice::Mode::Converting;
        rest = name.substr(ConvertingScheme.size());
    } else {
        return failed("a network device starts with tcp:// or modbus-tcp://");
    }
    std::string host;
    std::string port;
    bool hasPort = false;
    std::string error;
    if (!splitHostAndPort(rest, host, port, hasPort, error))
        return failed(error);
    device.host = host;
    if (!hasPort && device.mode == NetworkDevice::Mode::Transparent)
        return failed("tcp:// needs a port: tcp://HOST:PORT");
    if (!hasPort) {
        device.port = ModbusTcpDefaultPort;
        return {device, {}};
    }
    const std::optional<std::uint16_t> number = portNumber(port);
    if (!number)
        return failed("the port \"" + port.substr(0, 12) + "\" is not a number from 1 to 65535");
    device.port = *number;
    return {device, {}};
}

std::string networkDeviceName(const NetworkDevice &device)
{
    // A parsed host holds a colon only if it was an IPv6 address. Its brackets must go back on, or
    // the first colon of the address would be read as the start of the port.
    const bool v6 = device.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + device.host + "]" : device.host;
    const std::string scheme = device.mode == NetworkDevice::Mode::Transparent ? TransparentScheme : ConvertingScheme;
    return scheme + host + ":" + std::to_string(device.port);
}

} // namespace relay
