// A Modbus TCP stream fed to the decoder whole and in pieces (the input's first byte sets the
// piece size), and the input as a network device name. Checked: never more than one ADU held;
// each ADU gives the RTU frame its header announces, with a CRC that holds, and encodes back
// to the very bytes it came from; a stream with no rejected header decodes the same in pieces;
// a name that parses reads back the same.

#include "fuzz/fuzz_check.h"
#include "modbus/network_device.h"
#include "modbus/mbap.h"

#include <string>
#include <vector>

namespace {

struct Seen {
    std::vector<relay::Bytes> adus; // each whole ADU, as re-encoded
    bool rejected = false;
};

Seen decodeInPieces(const std::uint8_t *data, std::size_t size, std::size_t piece)
{
    relay::MbapDecoder decoder;
    Seen seen;
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t length = std::min(piece, size - at);
        for (const relay::MbapDecoded &decoded : decoder.feed(data + at, length)) {
            FUZZ_CHECK(decoded.adu.has_value() != !decoded.problem.empty(), "an ADU or a problem, never both");
            if (!decoded.adu) {
                seen.rejected = true;
                continue;
            }
            const relay::RtuFrame &frame = decoded.adu->frame;
            FUZZ_CHECK(frame.crcHolds(), "the frame's CRC holds");
            FUZZ_CHECK(frame.size() >= 4 && frame.size() <= 256, "an RTU frame's size");
            const auto adu = relay::mbapFromRtu(frame.bytes().data(), frame.size(), decoded.adu->transaction);
            FUZZ_CHECK(adu.has_value(), "a decoded frame encodes again");
            seen.adus.push_back(*adu);
        }
        FUZZ_CHECK(decoder.held() <= relay::MbapDecoder::Capacity, "one ADU held at most");
        FUZZ_CHECK(decoder.held() < relay::MbapHeaderSize - 1 || decoder.expectedSize() <= relay::MbapDecoder::Capacity,
                   "an announced size within bounds");
    }
    return seen;
}

void checkStream(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return;
    const std::size_t piece = 1 + data[0] % 32;
    const Seen whole = decodeInPieces(data + 1, size - 1, size);
    const Seen pieces = decodeInPieces(data + 1, size - 1, piece);
    if (!whole.rejected && !pieces.rejected)
        FUZZ_CHECK(whole.adus == pieces.adus, "the same ADUs whole and in pieces");
    // Without a rejection the ADUs are the stream's bytes themselves, in order.
    if (!whole.rejected) {
        std::size_t at = 1;
        for (const relay::Bytes &adu : whole.adus) {
            FUZZ_CHECK(at + adu.size() <= size && std::equal(adu.begin(), adu.end(), data + at), "an ADU is its own bytes");
            at += adu.size();
        }
    }
}

void checkName(const std::uint8_t *data, std::size_t size)
{
    const std::string name(reinterpret_cast<const char *>(data), size);
    const relay::ParsedNetworkDevice parsed = relay::parseNetworkDevice(name);
    FUZZ_CHECK(parsed.device.has_value() == parsed.error.empty(), "a device or a reason");
    if (!parsed.device)
        return;
    FUZZ_CHECK(relay::isNetworkDeviceName(name), "only network names parse");
    FUZZ_CHECK(parsed.device->port != 0 && !parsed.device->host.empty(), "a host and a port");
    const relay::ParsedNetworkDevice again = relay::parseNetworkDevice(relay::networkDeviceName(*parsed.device));
    FUZZ_CHECK(again.device && again.device->host == parsed.device->host && again.device->port == parsed.device->port
                   && again.device->mode == parsed.device->mode,
               "the name reads back the same");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    checkStream(data, size);
    checkName(data, size);
    return 0;
}
