/*
 * Picks a lamp change or a module address out of a raw reply block, checking its size before each
 * byte is read.
 */
#include "console/reply.h"

#include "modbus/modbus.h"

namespace relay {
namespace {
constexpr int kRelayCount = 4;

int byteOrZero(const std::uint8_t *block, std::size_t size, std::size_t index)
{
    return index < size ? block[index] : 0;
}
} // namespace

std::optional<LampChange> relayLampChange(const std::uint8_t *block, std::size_t size)
{
    if (size < 3)
        return std::nullopt;
    const int relay = block[2];
    if (relay < 1 || relay > kRelayCount)
        return std::nullopt;
    // High byte first: relay 4 with bytes 0x00 0x55 gives 85, so lamp 3 turns red.
    const int stateWord = byteOrZero(block, size, 3) * 256 + byteOrZero(block, size, 4);
    return LampChange{relay - 1, stateWord == modbus::RelayHigh};
}

std::optional<std::uint8_t> replyAddress(const std::uint8_t *block, std::size_t size)
{
    if (size < 1)
        return std::nullopt;
    return block[0];
}

} // namespace relay
