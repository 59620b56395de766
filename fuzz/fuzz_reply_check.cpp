// The reply checks fed a request (the input's first six bytes, sealed) and any bytes as its
// reply: the sizes, notes and verdicts are compared with a plain reading of the rules, a reply
// taken always fits its request, and the request size taken from any first bytes must not
// change as more bytes arrive.

#include "fuzz/fuzz_check.h"
#include "modbus/reply_check.h"
#include "modbus/rtu_frame.h"

#include <algorithm>
#include <optional>
#include <string>

namespace {

bool modelCrcHolds(const std::uint8_t *bytes, std::size_t size)
{
    if (size < 3)
        return false;
    const std::uint16_t crc = fuzz::modelCrc(bytes, size - 2);
    return bytes[size - 2] == (crc & 0xFF) && bytes[size - 1] == (crc >> 8);
}

std::size_t modelReplySize(const relay::Frame &request, const std::uint8_t *reply, std::size_t size)
{
    if (size >= 2 && reply[1] == (request[1] | 0x80))
        return 5;
    if (request[1] == 0x03)
        return 5 + 2 * std::size_t(request[4] << 8 | request[5]);
    return request[1] == 0x25 ? 7 : 8;
}

void checkSizes(const relay::Frame &request, const std::uint8_t *reply, std::size_t size)
{
    for (std::size_t arrived = 0; arrived <= size; ++arrived)
        FUZZ_CHECK(relay::expectedReplySize(request, reply, arrived) == modelReplySize(request, reply, arrived),
                   "expected reply size as bytes arrive");
    std::optional<std::size_t> known;
    for (std::size_t arrived = 0; arrived <= size; ++arrived) {
        const auto now = relay::expectedRequestSize(reply, arrived);
        FUZZ_CHECK(!known || now == known, "a known request size stays as more bytes arrive");
        known = now;
    }
}

void checkNote(const std::uint8_t *reply, std::size_t size)
{
    const bool holds = modelCrcHolds(reply, size);
    FUZZ_CHECK(relay::RtuFrame(relay::Bytes(reply, reply + size)).crcHolds() == holds, "CRC check");
    const std::string note = relay::blockNote(reply, size);
    const bool exception = holds && size == 5 && (reply[1] & 0x80) != 0;
    if (!holds)
        FUZZ_CHECK(note == "CRC bad", "note of a damaged block");
    else if (exception)
        FUZZ_CHECK(note.rfind("CRC ok, exception ", 0) == 0, "note of an exception reply");
    else
        FUZZ_CHECK(note == "CRC ok", "note of a sound block");
}

void checkVerdict(const relay::Frame &request, const std::uint8_t *reply, std::size_t size)
{
    const relay::ReplyVerdict verdict = relay::checkReply(request, reply, size);
    // A reply that the check takes is never set aside as answering another request, whatever
    // the function (one with the exception flag included), on either form of the request.
    const relay::Bytes asBytes(request.begin(), request.end());
    const bool fits = relay::replyFitsRequest(request, reply, size);
    FUZZ_CHECK(fits == relay::replyFitsRequest(asBytes, reply, size) || request[1] == 0x06 || request[0] == 0xFA,
               "both forms of the request fit the same replies");
    if (verdict.kind != relay::ReplyVerdict::Damaged)
        FUZZ_CHECK(fits, "a reply taken fits its request");
    if (fits)
        FUZZ_CHECK(modelCrcHolds(reply, size) && (reply[1] == request[1] || reply[1] == (request[1] | 0x80)),
                   "a fitting reply has a sound CRC and the request's function or its exception");
    if (verdict.kind == relay::ReplyVerdict::Damaged) {
        FUZZ_CHECK(!verdict.problem.empty(), "a damaged reply says what is wrong");
        return;
    }
    FUZZ_CHECK(modelCrcHolds(reply, size), "only a reply whose CRC holds is taken");
    FUZZ_CHECK(size == modelReplySize(request, reply, size), "only a reply of its own length is taken");
    if (verdict.kind == relay::ReplyVerdict::Exception) {
        FUZZ_CHECK(reply[1] == (request[1] | 0x80) && verdict.exceptionCode == reply[2], "exception reply");
        return;
    }
    FUZZ_CHECK(reply[1] == request[1], "a good reply names the request's function");
    const bool anyStation = request[0] == 0xFA && request[1] == 0x25;
    const bool addressChange = request[1] == 0x06 && request[2] == 0x0B && request[3] == 0x00;
    FUZZ_CHECK(anyStation || reply[0] == request[0] || (addressChange && reply[0] == request[5]),
               "a good reply comes from the station asked");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 6)
        return 0;
    relay::Frame request{};
    std::copy_n(data, 6, request.begin());
    request = relay::sealed(request);
    FUZZ_CHECK(relay::RtuFrame::crcHolds(request.data(), request.size()), "a sealed request passes its check");
    const std::uint8_t *reply = data + 6;
    const std::size_t replySize = size - 6;
    checkSizes(request, reply, replySize);
    checkNote(reply, replySize);
    checkVerdict(request, reply, replySize);
    return 0;
}
