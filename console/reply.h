#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace relay {

// What a relay reply says about one lamp: byte 2 names the relay (1 to 4), bytes 3 and 4
// hold its state word; 0x0055 shows red, anything else green. A missing state byte counts
// as 0. Replies are not validated beyond that.
struct LampChange {
    int lamp = 0; // 0 to 3
    bool red = false;
};
std::optional<LampChange> relayLampChange(const std::uint8_t *block, std::size_t size);

// The replying module's address: byte 0, if the block has one.
std::optional<std::uint8_t> replyAddress(const std::uint8_t *block, std::size_t size);

} // namespace relay
