/*
 * Judges whether received bytes answer a given request, and if not, says why. Two parallel paths
 * exist: one for the module's own eight-byte requests, held in a Frame, and one for any other RTU
 * request, held in Bytes; the Bytes functions hand over to the Frame ones when the request
 * qualifies. checkReply goes through CRC, station, exception, function, length and contents in
 * that order, and later steps index the reply on the strength of earlier ones. replyFitsRequest
 * stops after the function, so it answers the looser question of whom a frame belongs to. Nothing
 * is remembered between calls.
 */
#include "modbus/reply_check.h"

#include "modbus/hex_text.h"
#include "modbus/modbus.h"

#include <algorithm>

namespace relay {
namespace {

namespace mb = modbus;

// The relay:: is needed: inside this namespace the bare name finds this overload first, which
// hides the one that takes a pointer.
std::uint16_t wordAt(const Frame &frame, std::size_t index) { return relay::wordAt(frame.data(), index); }

std::string hexByte(std::uint8_t byte) { return FormatHex(byte); }

ReplyVerdict damaged(std::string problem) { return {ReplyVerdict::Damaged, 0, std::move(problem)}; }

bool isReadAddress(const Frame &request)
{
    return request[0] == mb::AnyAddressStation && request[1] == mb::ReadAddress;
}

bool isAddressChange(const Frame &request)
{
    return request[1] == mb::WriteSingleRegister && wordAt(request, 2) == mb::AddressRegister;
}

bool stationAnswers(const Frame &request, std::uint8_t station)
{
    if (isReadAddress(request))
        return true;
    // The new address is the low byte of the value written, request[5]. A change from 1 to 7
    // accepts an answer from station 1 or station 7.
    if (isAddressChange(request))
        return station == request[0] || station == request[5];
    return station == request[0];
}

// A reply carries the request's function, or the same with the exception flag; a request whose
// function has the flag already takes only that.
bool functionAnswers(std::uint8_t requestFunction, std::uint8_t replyFunction)
{
    return replyFunction == requestFunction || replyFunction == (requestFunction | mb::ExceptionFlag);
}

// The stations that may answer a request: its own, both addresses of an address change, any
// for the any-address station.
bool stationsOverlap(const Bytes &a, const Bytes &b)
{
    // Index 5 holds the new address, so a request counts as an address change only from eight
    // bytes up. Both requests must hold at least station and function, which lateReplyCouldPassFor
    // checks before calling.
    const auto answering = [](const Bytes &request) {
        std::vector<int> stations{request[0]};
        if (request.size() >= 8 && request[1] == mb::WriteSingleRegister && relay::wordAt(request.data(), 2) == mb::AddressRegister)
            stations.push_back(request[5]);
        return stations;
    };
    if (a[0] == mb::AnyAddressStation || b[0] == mb::AnyAddressStation)
        return true;
    for (const int station : answering(a))
        for (const int other : answering(b))
            if (station == other)
                return true;
    return false;
}

bool echoes(const Frame &request, const std::uint8_t *reply)
{
    // Compares bytes 1 to 5: function, register and value. The station is left out because
    // stationAnswers has judged it and an address change may answer from the new one; the check
    // bytes are left out because they differ when the station does.
    return std::equal(request.begin() + 1, request.begin() + 6, reply + 1);
}

// The module's own write reply: station, 06, channel number, value high, value low, 00.
bool moduleWriteReply(const Frame &request, const std::uint8_t *reply)
{
    // Switching channel 3 on sends register 00 1E and value 00 55; the module's form answers 06 03
    // 00 55 00 after the station, where the standard echo has 06 00 1E 00 55. The test for 0 keeps
    // this form from being accepted for registers that belong to no channel.
    const int channel = channelOfRequest(request);
    return channel != 0 && reply[2] == channel && reply[3] == request[4] && reply[4] == request[5] && reply[5] == 0;
}

// Reads the reply up to index 5 without a length check, so it may run only after the size has
// matched normalReplySize.
std::optional<std::string> contentProblem(const Frame &request, const std::uint8_t *reply)
{
    switch (request[1]) {
    case mb::ReadHoldingRegisters:
        // The doubled quantity is compared as an int, not cut to a byte. A request for 128
        // registers wants 256, which no one-byte count can equal.
        if (reply[2] != 2 * wordAt(request, 4))
            return "byte count " + std::to_string(reply[2]) + ", expected " + std::to_string(2 * wordAt(request, 4));
        return std::nullopt;
    case mb::ReadAddress:
        return std::nullopt;
    case mb::WriteSingleRegister:
        // Both forms are eight bytes long, so the length check cannot tell them apart and the
        // contents have to.
        if (echoes(request, reply) || moduleWriteReply(request, reply))
            return std::nullopt;
        if (channelOfRequest(request) != 0)
            return "the reply names another channel or value";
        return std::string("the reply does not echo the request");
    default:
        if (echoes(request, reply))
            return std::nullopt;
        return std::string("the reply does not echo the request");
    }
}

std::optional<Frame> asModuleRequest(const Bytes &request)
{
    // The size test comes first, so request[1] exists below. Another length, or a function outside
    // the list, leaves the request to the standard rules.
    if (request.size() != std::tuple_size_v<Frame>)
        return std::nullopt;
    switch (request[1]) {
    case mb::ReadHoldingRegisters: case mb::WriteSingleCoil: case mb::WriteSingleRegister: case mb::ReadAddress: {
        Frame frame{};
        std::copy(request.begin(), request.end(), frame.begin());
        return frame;
    }
    default:
        return std::nullopt;
    }
}

// What a standard reply's contents must repeat of the request: the byte count of a read, the
// address and quantity (or value) of a write.
std::optional<std::string> standardContentProblem(const Bytes &request, const std::uint8_t *reply, std::size_t size)
{
    const auto expected = standardReplySize(request.data(), request.size());
    switch (request[1]) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x17:
        // The 5 is station, function, byte count and CRC, so the rest is data: three registers
        // make an 11-byte reply and a count of 6. When no size is known the count goes unchecked.
        if (expected && reply[2] != *expected - 5)
            return "byte count " + std::to_string(reply[2]) + ", expected " + std::to_string(*expected - 5);
        return std::nullopt;
    case 0x05: case 0x06: case 0x0F: case 0x10: case 0x08: case 0x16: {
        // Everything between station and CRC must match the request. For 0x0F and 0x10 the reply
        // has 8 bytes, so function, address and quantity are compared and the request's byte count
        // and data are not. For 0x16 both masks are covered too. The size test keeps the
        // comparison inside the request.
        const std::size_t echoed = size - RtuFrame::CheckSize;
        if (request.size() < echoed || !std::equal(reply + 1, reply + echoed, request.begin() + 1))
            return std::string("the reply does not echo the request");
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// A function code with the exception flag set is no request's: every reply to it reads as an
// exception reply, so only one of that form can be told apart.
std::string flaggedFunctionProblem(std::uint8_t function)
{
    return "function 0x" + hexByte(function) + " has the exception flag: only an exception reply answers it";
}

} // namespace

std::string exceptionName(std::uint8_t code)
{
    switch (code) {
    case 0x01: return "illegal function";
    case 0x02: return "illegal data address";
    case 0x03: return "illegal data value";
    case 0x04: return "device failure";
    case 0x05: return "acknowledge";
    case 0x06: return "busy";
    case 0x08: return "memory parity error";
    case 0x0A: return "gateway path unavailable";
    case 0x0B: return "gateway target device failed to respond";
    default: return "unknown code";
    }
}

bool crcHolds(const std::uint8_t *block, std::size_t size) { return RtuFrame::crcHolds(block, size); }

std::optional<std::uint8_t> exceptionCode(const std::uint8_t *block, std::size_t size)
{
    // The length is tested first, so block[1] and block[2] are read only when they exist.
    if (size != ExceptionReplySize || (block[1] & mb::ExceptionFlag) == 0 || !crcHolds(block, size))
        return std::nullopt;
    return block[2];
}

bool isGatewayException(const std::uint8_t *block, std::size_t size)
{
    const auto code = exceptionCode(block, size);
    return code && (*code == mb::GatewayPathUnavailable || *code == mb::GatewayTargetFailedToRespond);
}

std::string blockNote(const std::uint8_t *block, std::size_t size)
{
    if (!crcHolds(block, size))
        return "CRC bad";
    if (const auto code = exceptionCode(block, size))
        return "CRC ok, exception " + hexByte(*code) + " " + exceptionName(*code);
    return "CRC ok";
}

ReplyVerdict checkReply(const Frame &request, const std::uint8_t *reply, std::size_t size)
{
    if (size == 0)
        return damaged("no bytes");
    // crcHolds refuses fewer than three bytes, so reply[0] and reply[1] exist from here on.
    if (!crcHolds(reply, size))
        return damaged("CRC does not match (" + std::to_string(size) + " bytes)");
    if (!stationAnswers(request, reply[0]))
        return damaged("station " + std::to_string(reply[0]) + " answered, expected " + std::to_string(request[0]));
    // This must come before the function and length checks, which an exception would fail. A
    // flagged reply that is not five bytes long falls through and is reported as damaged.
    if (reply[1] == (request[1] | mb::ExceptionFlag) && size == ExceptionReplySize)
        return {ReplyVerdict::Exception, reply[2], {}};
    if (request[1] & mb::ExceptionFlag)
        return damaged(flaggedFunctionProblem(request[1]));
    if (reply[1] != request[1])
        return damaged("function 0x" + hexByte(reply[1]) + ", expected 0x" + hexByte(request[1]));
    // The length is settled before the contents are read, because contentProblem relies on it.
    const std::size_t expected = normalReplySize(request);
    if (size != expected)
        return damaged(std::to_string(size) + " bytes, expected " + std::to_string(expected));
    if (const auto problem = contentProblem(request, reply))
        return damaged(*problem);
    return {ReplyVerdict::Good, 0, {}};
}

// Only the register word is looked at, not the function, so a read that starts at a channel's
// register gives that channel as well.
int channelOfRequest(const Frame &request) { return channelOfRegister(wordAt(request, 2)); }

bool replyFitsRequest(const Frame &request, const std::uint8_t *reply, std::size_t size)
{
    // Length and contents are not compared: a frame from the right station with the right function
    // but the wrong byte count fits here, while checkReply calls it Damaged.
    return size >= 2 && crcHolds(reply, size) && stationAnswers(request, reply[0]) && functionAnswers(request[1], reply[1]);
}

ReplyVerdict checkReply(const Bytes &request, const std::uint8_t *reply, std::size_t size)
{
    if (const auto frame = asModuleRequest(request))
        return checkReply(*frame, reply, size);
    if (size == 0)
        return damaged("no bytes");
    if (!crcHolds(reply, size))
        return damaged("CRC does not match (" + std::to_string(size) + " bytes)");
    if (request.size() < 2)
        return damaged("no request");
    // On this path the any-address station accepts an answer from any station whatever the
    // function; the Frame path does so for the read-address request alone.
    if (reply[0] != request[0] && request[0] != mb::AnyAddressStation)
        return damaged("station " + std::to_string(reply[0]) + " answered, expected " + std::to_string(request[0]));
    if (reply[1] == (request[1] | mb::ExceptionFlag) && size == ExceptionReplySize)
        return {ReplyVerdict::Exception, reply[2], {}};
    if (request[1] & mb::ExceptionFlag)
        return damaged(flaggedFunctionProblem(request[1]));
    if (reply[1] != request[1])
        return damaged("function 0x" + hexByte(reply[1]) + ", expected 0x" + hexByte(request[1]));
    // No size is given for a broadcast or for a function standardReplySize does not list; a reply
    // of any length then passes this step.
    const auto expected = standardReplySize(request.data(), request.size());
    if (expected && size != *expected)
        return damaged(std::to_string(size) + " bytes, expected " + std::to_string(*expected));
    if (const auto problem = standardContentProblem(request, reply, size))
        return damaged(*problem);
    return {ReplyVerdict::Good, 0, {}};
}

bool replyFitsRequest(const Bytes &request, const std::uint8_t *reply, std::size_t size)
{
    if (const auto frame = asModuleRequest(request))
        return replyFitsRequest(*frame, reply, size);
    return request.size() >= 2 && size >= 2 && crcHolds(reply, size)
        && (reply[0] == request[0] || request[0] == mb::AnyAddressStation) && functionAnswers(request[1], reply[1]);
}

bool lateReplyCouldPassFor(const Bytes &earlier, const Bytes &next)
{
    if (earlier.size() < 2 || next.size() < 2 || earlier == next)
        return false;
    // Setting the flag on both sides makes 0x03 and 0x83 equal, since an exception reply to the
    // first carries the function of the second.
    return (earlier[1] | mb::ExceptionFlag) == (next[1] | mb::ExceptionFlag) && stationsOverlap(earlier, next);
}

bool copyCouldBeReply(const Bytes &request)
{
    // The request is checked as if it were its own reply, so its CRC must already be in place.
    // Diagnostics (0x08) pass because the reply repeats the request whole. A write of one register
    // with 0x10 to station 1 does not: it has 11 bytes and its reply 8.
    return checkReply(request, request.data(), request.size()).kind == ReplyVerdict::Good;
}

bool copyCouldBeReply(const Frame &request)
{
    // A register read cannot pass: its reply has 5 + 2n bytes, which is odd, and the request has
    // 8.
    return checkReply(request, request.data(), request.size()).kind == ReplyVerdict::Good;
}

} // namespace relay
