// The frame search of every master fed any bytes, grown in any pieces: at each size it gives
// what a plain reading of its rule gives (the header's length when the CRC holds there, else
// the first length whose CRC holds, a byte longer when 0x00 follows, never longer than a
// frame), the frame it gives has a sound CRC, and it looks at each byte once.

#include "fuzz/fuzz_check.h"
#include "modbus/exchange_engine.h"

#include <optional>

namespace {

bool modelHolds(const std::uint8_t *bytes, std::size_t length)
{
    if (length < 3)
        return false;
    const std::uint16_t crc = fuzz::modelCrc(bytes, length - 2);
    return bytes[length - 2] == (crc & 0xFF) && bytes[length - 1] == (crc >> 8);
}

// The header's own length, read as a reply's: written out apart from the program's table.
std::optional<std::size_t> modelHeader(const std::uint8_t *bytes, std::size_t size)
{
    if (size < 2)
        return std::nullopt;
    const std::uint8_t function = bytes[1];
    if (function >= 0x80)
        return 5;
    if (function == 0x01 || function == 0x02 || function == 0x03 || function == 0x04 || function == 0x0C || function == 0x11
        || function == 0x14 || function == 0x15 || function == 0x17)
        return size < 3 ? std::nullopt : std::optional<std::size_t>(5 + bytes[2]);
    if (function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10 || function == 0x0B)
        return 8;
    if (function == 0x07)
        return 5;
    if (function == 0x16)
        return 10;
    if (function == 0x25)
        return 7;
    return std::nullopt;
}

std::size_t model(const std::uint8_t *bytes, std::size_t size)
{
    const std::size_t bound = size < 256 ? size : 256;
    const auto header = modelHeader(bytes, bound);
    if (header && *header >= 4 && *header <= bound && modelHolds(bytes, *header))
        return *header;
    for (std::size_t length = 4; length <= bound; ++length) {
        if (!modelHolds(bytes, length))
            continue;
        if (header && *header == length + 1 && *header > size)
            return 0;
        if (length < size && bytes[length] == 0 && length < 256)
            return length + 1;
        return length;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte says how the bytes grow: pieces of 1 to 16 bytes, or all at once.
    const std::size_t piece = data[0] % 17;
    const std::uint8_t *bytes = data + 1;
    const std::size_t total = size - 1;
    relay::FrameScanner scanner;
    for (std::size_t have = piece == 0 ? total : std::min(piece, total);; have = std::min(total, have + piece)) {
        const std::size_t found = scanner.leading(bytes, have);
        FUZZ_CHECK(found == model(bytes, have), "the frame search follows its rule");
        if (found != 0) {
            FUZZ_CHECK(found <= relay::FrameScanner::MaxFrameBytes && found <= have, "a frame within the bytes and the bound");
            FUZZ_CHECK(modelHolds(bytes, found), "the frame found has a sound CRC");
            break;
        }
        if (have == total)
            break;
    }
    FUZZ_CHECK(scanner.examined() <= 256, "each byte looked at once");
    FUZZ_CHECK(relay::leadingFrameLength(bytes, total) == model(bytes, total), "the one-shot search follows the rule");
    return 0;
}
