#pragma once

#include "modbus/rtu_frame.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace relay {

// The standard words for a Modbus exception code (01 to 06, 08, 0A, 0B); "unknown code" for others.
std::string exceptionName(std::uint8_t code);

// RtuFrame::crcHolds, for the reply checks' callers.
bool crcHolds(const std::uint8_t *block, std::size_t size);

// The code of an exception reply: five bytes whose function has the exception flag set and
// whose CRC holds.
std::optional<std::uint8_t> exceptionCode(const std::uint8_t *block, std::size_t size);

// True for an exception reply whose code is a gateway's own (0x0A: no path to the unit, 0x0B:
// the unit did not respond): through a converting gateway, no module's answer.
bool isGatewayException(const std::uint8_t *block, std::size_t size);

// What a received block says about itself, for a traffic record: "CRC ok", "CRC bad", or
// "CRC ok, exception 02 illegal data address".
std::string blockNote(const std::uint8_t *block, std::size_t size);

struct ReplyVerdict {
    enum Kind { Good, Exception, Damaged };
    Kind kind = Damaged;
    std::uint8_t exceptionCode = 0; // for Exception
    std::string problem;            // for Damaged: what is wrong, in words
};

// Checks a whole reply against the request it answers: length, CRC, station, function, and
// the contents that echo the request.
// - A channel write may come back in the module's own form (station, 06, channel 1 to 4, value,
//   00) or as the standard echo of the request.
// - An address change may answer from the old or from the new address.
// - The read-address request goes to the any-address station, so any station may answer it.
ReplyVerdict checkReply(const Frame &request, const std::uint8_t *reply, std::size_t size);

// True when the bytes are a whole frame whose CRC holds, from a station that may answer the
// request and with its function (or its exception): a reply to this request, not to another.
bool replyFitsRequest(const Frame &request, const std::uint8_t *reply, std::size_t size);

// True when an exact copy of the request would pass as its reply (a standard write reply
// echoes the request); the copy of a read can only be an echo of the line.
bool copyCouldBeReply(const Frame &request);

// The same three, for any RTU request (its CRC included). A request of this module's own
// functions (8 bytes, 03, 05, 06 or 0x25) is checked as above; any other by the standard rules:
// CRC, station, function or its exception, the length standardReplySize gives when it gives
// one, the byte count of a read and the fields a write echoes.
ReplyVerdict checkReply(const Bytes &request, const std::uint8_t *reply, std::size_t size);
bool replyFitsRequest(const Bytes &request, const std::uint8_t *reply, std::size_t size);
bool copyCouldBeReply(const Bytes &request);

// True when a late reply to the earlier request could pass for a reply to the next one while
// meaning something else: the same station and function, another request. (A reply to the
// same request answers either.)
bool lateReplyCouldPassFor(const Bytes &earlier, const Bytes &next);

// The channel, 1 to 4, whose register a write request names; 0 for any other register.
int channelOfRequest(const Frame &request);

} // namespace relay
