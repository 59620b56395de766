#pragma once

#include "modbus/rtu_frame.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Modbus TCP's framing: a 7-byte MBAP header (transaction identifier, protocol identifier 0,
// length of what follows, unit identifier) and the PDU (function and data). A converting
// gateway puts the unit identifier on the bus as the station and adds the CRC there.
namespace relay {

constexpr std::size_t MbapHeaderSize = 7;
constexpr std::size_t MaxPduSize = 253;                  // an RTU frame of 256 bytes less station and CRC
constexpr std::uint16_t MaxMbapLength = 1 + MaxPduSize;  // unit identifier and PDU
constexpr std::uint16_t MinMbapLength = 2;               // unit identifier and function
constexpr std::uint16_t ModbusProtocolId = 0;

// The ADU that carries an RTU frame: station as the unit identifier, the PDU, no CRC.
// Nothing when the frame is shorter than station, function and CRC, its CRC does not hold, or
// its PDU is longer than MaxPduSize.
std::optional<Bytes> mbapFromRtu(const std::uint8_t *rtu, std::size_t size, std::uint16_t transaction);

struct MbapAdu {
    std::uint16_t transaction = 0;
    RtuFrame frame; // the RTU frame the ADU stands for: unit as station, PDU, CRC computed here
};

struct MbapDecoded {
    std::optional<MbapAdu> adu;
    std::string problem; // when adu is empty: why the bytes were rejected, in words
};

// Takes a Modbus TCP stream as it arrives and gives each whole ADU. A header is checked as
// soon as its length field is in, so an impossible length is rejected before any of the bytes
// it announces are waited for. After a rejected header the stream cannot be followed: the
// bytes of that block are dropped and the next block is read as the start of a new ADU. Never
// more than one ADU's bytes are held.
class MbapDecoder
{
public:
    static constexpr std::size_t Capacity = MbapHeaderSize + MaxPduSize;

    std::vector<MbapDecoded> feed(const std::uint8_t *bytes, std::size_t size);
    // Bytes of an ADU that is not yet whole.
    std::size_t held() const { return m_held.size(); }
    // The size of that ADU once its length field is in; 0 before.
    std::size_t expectedSize() const;
    void reset() { m_held.clear(); }

private:
    std::optional<std::string> headerProblem() const;

    Bytes m_held;
};

// Why a reply's transaction identifier is not the one sent; nothing when it is.
std::optional<std::string> transactionProblem(std::uint16_t sent, std::uint16_t received);

// How a reply's transaction identifier stands to the last one sent: that one; one of the
// LateTransactionWindow sent just before it on this connection (a late reply, handed on as a
// late reply on a serial line is, for the master to set aside); or none sent.
enum class TransactionMatch { Current, Earlier, Unknown };
constexpr std::uint32_t LateTransactionWindow = 8;
// sentBefore: how many requests went out on this connection before the last one.
TransactionMatch matchTransaction(std::uint16_t sent, std::uint16_t received, std::uint32_t sentBefore);

} // namespace relay
