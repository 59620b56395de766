/*
 * Adds and verifies the check bytes of RTU frames, maps channels to registers, and works out how
 * long a frame will be. Sizes come from three sources: the request that was sent, the first bytes
 * of a reply, or the first bytes of a request still arriving. The functions that return an
 * optional give nothing while too few bytes are in or when the function is not one they know. Both
 * expectedReplySize overloads look for an exception in the reply first and fall back on the
 * request. No state is kept, so a receiver can ask again after each byte.
 */
#include "modbus/rtu_frame.h"

#include "modbus/crc16_modbus.h"
#include "modbus/modbus.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace relay {

namespace mb = modbus;

int channelOfRegister(std::uint16_t reg)
{
    const auto &registers = mb::ChannelRegisters;
    const auto found = std::find(registers.begin(), registers.end(), reg);
    // Channels count from 1, so 0 is free to mean no channel: register 0x001E is at index 2 and
    // gives 3.
    return found == registers.end() ? 0 : int(found - registers.begin()) + 1;
}

std::uint16_t registerOfChannel(int channel)
{
    if (channel < 1 || channel > int(mb::ChannelRegisters.size()))
        throw std::out_of_range("channel " + std::to_string(channel));
    return mb::ChannelRegisters[std::size_t(channel - 1)];
}

RtuFrame RtuFrame::sealed(Bytes body)
{
    const std::uint16_t crc = crc16Modbus(body.data(), body.size());
    // The CRC goes out low byte first, the reverse of the data words.
    body.push_back(lowByte(crc));
    body.push_back(highByte(crc));
    return RtuFrame(std::move(body));
}

bool RtuFrame::crcHolds(const std::uint8_t *bytes, std::size_t size)
{
    // At least one byte must stand before the CRC. The test also keeps the unsigned subtraction
    // below from wrapping round.
    if (size < 1 + CheckSize)
        return false;
    const std::uint16_t crc = crc16Modbus(bytes, size - CheckSize);
    return bytes[size - 2] == lowByte(crc) && bytes[size - 1] == highByte(crc);
}

Frame sealed(Frame request)
{
    // The CRC covers the first six bytes only, so whatever the last two held does not affect it.
    // The frame is a copy, and the caller's own stays as it was.
    const std::uint16_t crc = crc16Modbus(request.data(), request.size() - RtuFrame::CheckSize);
    request[6] = lowByte(crc);
    request[7] = highByte(crc);
    return request;
}

std::size_t normalReplySize(const Frame &request)
{
    switch (request[1]) {
    case mb::ReadHoldingRegisters: return 5 + 2 * std::size_t(wordAt(request.data(), 4));
    case mb::ReadAddress: return ReadAddressReplySize;
    // Every function other than the two reads is taken to be a write with an eight-byte reply.
    default: return WriteReplySize;
    }
}

std::size_t expectedReplySize(const Frame &request, const std::uint8_t *replySoFar, std::size_t size)
{
    // Before the second byte is in, an exception cannot be told from a normal reply, so the answer
    // can shrink: a read of ten registers expects 25 bytes, then 5 once 0x83 arrives.
    if (size >= 2 && replySoFar[1] == (request[1] | mb::ExceptionFlag))
        return ExceptionReplySize;
    return normalReplySize(request);
}

std::optional<std::size_t> standardReplySize(const std::uint8_t *request, std::size_t size)
{
    // Station, function, byte count, data, CRC.
    constexpr std::size_t CountedReplyOverhead = 5;
    // No module replies to a broadcast, so there is no size to give.
    if (size < 2 || request[0] == mb::BroadcastStation)
        return std::nullopt;
    const auto quantityAt = [&](std::size_t index) -> std::optional<std::size_t> {
        if (size < index + 2)
            return std::nullopt;
        return std::size_t(wordAt(request, index));
    };
    switch (request[1]) {
    case 0x01: case 0x02:
        // Bits are packed eight to a byte and rounded up: ten coils take (10 + 7) / 8 = 2 bytes, a
        // reply of 7.
        if (const auto bits = quantityAt(4))
            return CountedReplyOverhead + (*bits + 7) / 8;
        return std::nullopt;
    case mb::ReadHoldingRegisters: case 0x04:
        if (const auto words = quantityAt(4))
            return CountedReplyOverhead + 2 * *words;
        return std::nullopt;
    case 0x17: // read/write multiple registers: the words read
        if (const auto words = quantityAt(4))
            return CountedReplyOverhead + 2 * *words;
        return std::nullopt;
    case mb::WriteSingleCoil: case mb::WriteSingleRegister: case 0x0F: case 0x10:
    case 0x0B: // comm event counter: status and count
        return WriteReplySize;
    case 0x07: return 5; // exception status: one byte
    case 0x08: return size; // diagnostics echo the request
    case 0x16: return 10;   // mask write echoes address and both masks
    case mb::ReadAddress: return ReadAddressReplySize;
    default: return std::nullopt;
    }
}

std::optional<std::size_t> expectedReplySize(const Bytes &request, const std::uint8_t *replySoFar, std::size_t size)
{
    if (request.size() < 2)
        return std::nullopt;
    if (size >= 2 && replySoFar[1] == (request[1] | mb::ExceptionFlag))
        return ExceptionReplySize;
    return standardReplySize(request.data(), request.size());
}

// Works from the reply alone, for use without its request; a read's length therefore comes from
// its own byte count instead of the quantity asked for.
std::optional<std::size_t> replyFrameSize(const std::uint8_t *replySoFar, std::size_t size)
{
    // Station, function, byte count, data, CRC.
    constexpr std::size_t CountedReplyOverhead = 5;
    if (size < 2)
        return std::nullopt;
    // The flag is tested before the switch, which lists plain function codes only.
    if (replySoFar[1] & mb::ExceptionFlag)
        return ExceptionReplySize;
    switch (replySoFar[1]) {
    case 0x01: case 0x02: case mb::ReadHoldingRegisters: case 0x04: case 0x0C: case 0x11: case 0x14: case 0x15:
    case mb::ReadWriteMultipleRegisters:
        // The byte count is the third byte. A count of 4 gives 5 + 4 = 9.
        if (size < 3)
            return std::nullopt;
        return CountedReplyOverhead + replySoFar[2];
    case mb::WriteSingleCoil: case mb::WriteSingleRegister: case mb::WriteMultipleCoils: case mb::WriteMultipleRegisters:
    case 0x0B:
        return WriteReplySize;
    case 0x07: return 5;
    case mb::MaskWriteRegister: return 10;
    case mb::ReadAddress: return ReadAddressReplySize;
    default: return std::nullopt;
    }
}

// Nothing can mean either that more bytes are needed or that the function is not listed; the
// caller has to tell these apart by how many bytes it has.
std::optional<std::size_t> expectedRequestSize(const std::uint8_t *requestSoFar, std::size_t size)
{
    constexpr std::size_t FixedRequestSize = 8;
    // Write multiple coils or registers: station, function, address, quantity, byte count.
    constexpr std::size_t MultipleWriteHeader = 7;
    if (size < 2)
        return std::nullopt;
    switch (requestSoFar[1]) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
    case mb::ReadAddress:
        return FixedRequestSize;
    case 0x0F: case 0x10:
        if (size < MultipleWriteHeader)
            return std::nullopt;
        // Index 6 is the byte count, the last byte of the header. Writing two registers gives 7 +
        // 4 + 2 = 13.
        return MultipleWriteHeader + requestSoFar[6] + RtuFrame::CheckSize;
    default:
        return std::nullopt;
    }
}

} // namespace relay
