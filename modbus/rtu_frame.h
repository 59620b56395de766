#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace relay {

using Bytes = std::vector<std::uint8_t>;

// Every request is 8 bytes: station, function, four data bytes, two check bytes.
// Each request starts from a fresh frame of zeros, so a byte that no step fills stays 0.
using Frame = std::array<std::uint8_t, 8>;

constexpr std::uint8_t highByte(std::uint16_t word) { return static_cast<std::uint8_t>(word >> 8); }
constexpr std::uint8_t lowByte(std::uint16_t word) { return static_cast<std::uint8_t>(word & 0xFF); }

// The big-endian word at bytes index and index + 1.
constexpr std::uint16_t wordAt(const std::uint8_t *bytes, std::size_t index)
{
    return static_cast<std::uint16_t>(bytes[index] << 8 | bytes[index + 1]);
}

// The channel, 1 to 4, that a holding register switches; 0 for any other register.
int channelOfRegister(std::uint16_t reg);
// The register that switches channel 1 to 4; throws std::out_of_range for another channel.
std::uint16_t registerOfChannel(int channel);

// One Modbus RTU frame as it travels: station, function, data, and two check bytes, the
// CRC-16/MODBUS of everything before them, low-order byte first.
class RtuFrame
{
public:
    static constexpr std::size_t CheckSize = 2;

    RtuFrame() = default;
    explicit RtuFrame(Bytes bytes) : m_bytes(std::move(bytes)) {}

    // The body with its check bytes appended.
    static RtuFrame sealed(Bytes body);
    // True when the bytes end in the CRC of the bytes before them; at least one byte must
    // come before the check bytes.
    static bool crcHolds(const std::uint8_t *bytes, std::size_t size);

    bool crcHolds() const { return crcHolds(m_bytes.data(), m_bytes.size()); }
    const Bytes &bytes() const { return m_bytes; }
    std::size_t size() const { return m_bytes.size(); }

    bool operator==(const RtuFrame &other) const { return m_bytes == other.m_bytes; }
    bool operator!=(const RtuFrame &other) const { return !(*this == other); }

private:
    Bytes m_bytes;
};

// A request with its check bytes put into bytes 6 and 7.
Frame sealed(Frame request);

// True lengths of whole replies, check bytes included.
constexpr std::size_t ExceptionReplySize = 5; // station, function | 0x80, code, CRC
constexpr std::size_t WriteReplySize = 8;     // station, function, four data bytes, CRC
constexpr std::size_t ReadAddressReplySize = 7;

// The length of the reply that answers the request when it is not an exception reply.
std::size_t normalReplySize(const Frame &request);

// The bytes that make up the reply to a request, as far as the bytes so far tell: the
// request's own reply, or an exception reply once the second byte shows the function with
// the exception flag.
std::size_t expectedReplySize(const Frame &request, const std::uint8_t *replySoFar, std::size_t size);

// The length of the normal reply to any Modbus RTU request (check bytes included), for the
// standard functions whose reply length the request fixes and this module's own; nothing for
// a function whose reply says its own length in another way (0x2B, user functions...), for a
// request too short to tell, or a broadcast, which nobody answers.
std::optional<std::size_t> standardReplySize(const std::uint8_t *request, std::size_t size);

// As expectedReplySize, for any request: an exception reply once the second byte shows the
// function with the exception flag, else standardReplySize.
std::optional<std::size_t> expectedReplySize(const Bytes &request, const std::uint8_t *replySoFar, std::size_t size);

// The bytes that make up a reply, as its own first bytes tell (for a frame that answers no
// request the master knows): an exception reply once the second byte has the exception flag,
// the byte-counted replies once their count has arrived, and the functions whose reply size is
// fixed. Nothing for other functions (0x08 diagnostics, 0x2B, user functions) or too few bytes.
std::optional<std::size_t> replyFrameSize(const std::uint8_t *replySoFar, std::size_t size);

// The bytes that make up a request, once its first bytes make that known: every function
// this module or a standard master sends whose length its code fixes, and the multiple
// writes once their byte count has arrived. Nothing for other functions or too few bytes.
std::optional<std::size_t> expectedRequestSize(const std::uint8_t *requestSoFar, std::size_t size);

} // namespace relay
