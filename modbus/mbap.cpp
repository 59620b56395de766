/*
 * Converts between RTU frames and Modbus TCP ADUs and compares transaction identifiers. On the way
 * out the CRC is checked and dropped, and a header is put in front. On the way in, feed gathers a
 * byte stream in m_held, which lasts between calls, and seals each whole ADU's body as an RTU
 * frame again. The header is checked after every piece added, so a bad length is refused before
 * the body is awaited.
 */
#include "modbus/mbap.h"

#include "modbus/hex_text.h"

#include <algorithm>

namespace relay {

namespace {

// Transaction, protocol and length take two bytes each; the length counts only what follows them.
constexpr std::size_t LengthFieldEnd = 6;

std::string hexWord(std::uint16_t word) { return "0x" + FormatHex(highByte(word)) + FormatHex(lowByte(word)); }

} // namespace

std::optional<Bytes> mbapFromRtu(const std::uint8_t *rtu, std::size_t size, std::uint16_t transaction)
{
    if (size < 2 + RtuFrame::CheckSize || !RtuFrame::crcHolds(rtu, size))
        return std::nullopt;
    const std::size_t pduSize = size - 1 - RtuFrame::CheckSize;
    if (pduSize > MaxPduSize)
        return std::nullopt;
    // The length covers the station and the PDU: an RTU request of 8 bytes has a PDU of 5, so the
    // length is 6 and the ADU 12 bytes.
    const auto length = static_cast<std::uint16_t>(1 + pduSize);
    Bytes adu{highByte(transaction), lowByte(transaction), highByte(ModbusProtocolId), lowByte(ModbusProtocolId),
              highByte(length), lowByte(length), rtu[0]};
    adu.insert(adu.end(), rtu + 1, rtu + 1 + pduSize);
    return adu;
}

std::size_t MbapDecoder::expectedSize() const
{
    if (m_held.size() < LengthFieldEnd)
        return 0;
    return LengthFieldEnd + wordAt(m_held.data(), 4);
}

std::optional<std::string> MbapDecoder::headerProblem() const
{
    // Four bytes are enough for this check, so a foreign protocol is refused before its length
    // field has come.
    if (m_held.size() >= 4 && wordAt(m_held.data(), 2) != ModbusProtocolId)
        return "protocol identifier " + hexWord(wordAt(m_held.data(), 2)) + " is not Modbus (0)";
    if (m_held.size() < LengthFieldEnd)
        return std::nullopt;
    const std::uint16_t length = wordAt(m_held.data(), 4);
    if (length < MinMbapLength || length > MaxMbapLength)
        return "MBAP length " + std::to_string(length) + " is outside " + std::to_string(MinMbapLength) + " to "
               + std::to_string(MaxMbapLength);
    return std::nullopt;
}

std::vector<MbapDecoded> MbapDecoder::feed(const std::uint8_t *bytes, std::size_t size)
{
    std::vector<MbapDecoded> decoded;
    std::size_t at = 0;
    while (at < size) {
        // Header first, byte by byte up to its length field; then the rest of the ADU at once.
        const std::size_t wanted = m_held.size() < LengthFieldEnd ? 1 : expectedSize() - m_held.size();
        const std::size_t taken = std::min(wanted, size - at);
        m_held.insert(m_held.end(), bytes + at, bytes + at + taken);
        at += taken;
        if (const std::optional<std::string> problem = headerProblem()) {
            decoded.push_back({std::nullopt, *problem});
            // After a bad header the start of the next ADU is unknown: the held bytes and the rest
            // of this input are dropped, while ADUs decoded earlier in the call are still
            // returned.
            m_held.clear();
            return decoded;
        }
        if (m_held.size() < LengthFieldEnd || m_held.size() < expectedSize())
            continue;
        Bytes body(m_held.begin() + LengthFieldEnd, m_held.end()); // unit identifier and PDU
        decoded.push_back({MbapAdu{wordAt(m_held.data(), 0), RtuFrame::sealed(std::move(body))}, {}});
        m_held.clear();
    }
    return decoded;
}

std::optional<std::string> transactionProblem(std::uint16_t sent, std::uint16_t received)
{
    if (sent == received)
        return std::nullopt;
    return "transaction identifier " + hexWord(received) + " answers none sent (expected " + hexWord(sent) + ")";
}

TransactionMatch matchTransaction(std::uint16_t sent, std::uint16_t received, std::uint32_t sentBefore)
{
    if (sent == received)
        return TransactionMatch::Current;
    // With 3 sent and 65534 received the distance is 5. That counts as earlier only if at least
    // five requests went before and the window reaches that far.
    const std::uint32_t back = std::uint16_t(sent - received); // identifiers wrap at 65536
    return back <= std::min(LateTransactionWindow, sentBefore) ? TransactionMatch::Earlier : TransactionMatch::Unknown;
}

} // namespace relay
