// Reply meaning, hex texts and the request check bytes, against plain readings of them:
// the lamp a relay reply names and its colour, the replying address, the request echo and
// the receive dump (parsed back to bytes), and CRC-16/MODBUS (table-driven here) with the
// console's byte order in frame bytes 6 and 7.

#include "fuzz/fuzz_check.h"
#include "console/console_state.h"
#include "console/crc16.h"
#include "modbus/hex_text.h"
#include "console/reply.h"
#include "console/request_frame.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1; // lower case is not what the console writes
}

// "XX " per byte (echo) or " XX" per byte (dump), read back; nothing when the text is not so.
std::optional<std::vector<std::uint8_t>> parseHexText(const std::string &text, bool spaceFirst)
{
    if (text.size() % 3 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < text.size(); at += 3) {
        const std::size_t space = spaceFirst ? at : at + 2;
        const std::size_t digits = spaceFirst ? at + 1 : at;
        const int high = hexDigit(text[digits]), low = hexDigit(text[digits + 1]);
        if (text[space] != ' ' || high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(std::uint8_t(high * 16 + low));
    }
    return bytes;
}

void checkReply(const std::uint8_t *data, std::size_t size)
{
    const auto change = relay::relayLampChange(data, size);
    const bool namesRelay = size >= 3 && data[2] >= 1 && data[2] <= 4;
    FUZZ_CHECK(bool(change) == namesRelay, "a lamp change only for relays 1 to 4");
    if (change) {
        const int high = size > 3 ? data[3] : 0;
        const int low = size > 4 ? data[4] : 0;
        FUZZ_CHECK(change->lamp == data[2] - 1, "lamp index");
        FUZZ_CHECK(change->red == (high == 0x00 && low == 0x55), "red for 00 55 only");
    }
    const auto address = relay::replyAddress(data, size);
    FUZZ_CHECK(bool(address) == (size > 0), "an address when there is a byte");
    FUZZ_CHECK(!address || *address == data[0], "address is byte 0");
}

void checkHexTexts(const std::uint8_t *data, std::size_t size)
{
    const std::vector<std::uint8_t> bytes(data, data + size);
    FUZZ_CHECK(parseHexText(relay::requestEcho(data, size), false) == bytes, "request echo reads back");
    FUZZ_CHECK(parseHexText(relay::receiveDump(data, size), true) == bytes, "receive dump reads back");
    if (size > 0)
        FUZZ_CHECK(parseHexText(relay::FormatHex(data[0]) + ' ', false) == std::vector<std::uint8_t>{data[0]},
                   "one byte");
}

void checkCrc(const std::uint8_t *data, std::size_t size)
{
    FUZZ_CHECK(relay::crc16Modbus(data, size) == fuzz::modelCrc(data, size), "CRC of the whole input");
    relay::Frame frame{};
    std::copy_n(data, std::min<std::size_t>(size, 6), frame.begin());
    relay::ConsoleState state;
    relay::sealFrame(frame, state);
    const std::uint16_t crc = fuzz::modelCrc(frame.data(), 6);
    FUZZ_CHECK(frame[6] == (crc & 0xFF) && frame[7] == (crc >> 8), "check bytes low-order first");
    FUZZ_CHECK(state.HiByte == frame[6] && state.LoByte == frame[7], "state holds the check bytes");
    FUZZ_CHECK(relay::sealed(frame) == frame, "sealing without a state gives the same check bytes");

    // A last index beyond the bytes is refused and changes nothing.
    const int last = size > 0 ? int(data[0] % 16) - 4 : 0;
    relay::ConsoleState before;
    before.HiByte = 0x12;
    before.LoByte = 0x34;
    relay::ConsoleState after = before;
    const bool accepted = relay::Crc16(data, size, last, after);
    FUZZ_CHECK(accepted == (last < 0 || std::size_t(last) < size), "index check");
    if (!accepted) {
        FUZZ_CHECK(after.HiByte == 0x12 && after.LoByte == 0x34, "refused leaves the bytes");
    } else {
        const std::uint16_t covered = fuzz::modelCrc(data, last < 0 ? 0 : std::size_t(last) + 1);
        FUZZ_CHECK(after.HiByte == (covered & 0xFF) && after.LoByte == (covered >> 8), "CRC of bytes 0 to j");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    checkReply(data, size);
    checkHexTexts(data, size);
    checkCrc(data, size);
    return 0;
}
