/*
 * Builds the eight-byte Modbus requests of the console and checks the numbers typed for them. The
 * frame functions fill bytes 0 to 5 and leave both check bytes 0, so sealFrame has to run after
 * the last change to those bytes. Typed fields pass through the number_text functions, whose
 * choice of rounding differs from field to field.
 */
#include "console/request_frame.h"

#include "console/console_state.h"
#include "console/crc16.h"
#include "modbus/hex_text.h"
#include "modbus/modbus.h"
#include "console/number_text.h"

namespace relay {
namespace {

std::uint8_t parameterByte(int value)
{
    return (value >= 0 && value <= 255) ? static_cast<std::uint8_t>(value) : 0;
}

std::uint8_t orZero(std::optional<std::uint8_t> byte) { return byte.value_or(0); }

constexpr int kMinInterval = 50;
constexpr int kMaxInterval = 60000;

} // namespace

void sealFrame(Frame &frame, ConsoleState &state)
{
    // Index 5 lies inside the eight-byte frame, so Crc16 cannot refuse it and its result needs no
    // test.
    Crc16(frame.data(), frame.size(), 5, state);
    frame[6] = state.HiByte;
    frame[7] = state.LoByte;
}

std::string requestEcho(const Frame &frame)
{
    return requestEcho(frame.data(), frame.size());
}

Frame writeRegisterFrame(std::string_view stationText, int StartaddressH, int StartAddL,
                         int valueH, int valueL)
{
    Frame frame{};
    frame[0] = orZero(byteValue(stationText));
    frame[1] = modbus::WriteSingleRegister;
    frame[2] = parameterByte(StartaddressH);
    frame[3] = parameterByte(StartAddL);
    frame[4] = parameterByte(valueH);
    frame[5] = parameterByte(valueL);
    return frame;
}

Frame writeCoilFrame(std::string_view stationText, int StartaddressH, int StartAddL, int value)
{
    Frame frame{};
    frame[0] = orZero(byteValue(stationText));
    frame[1] = modbus::WriteSingleCoil;
    frame[2] = parameterByte(StartaddressH);
    frame[3] = parameterByte(StartAddL);
    // Modbus codes a coil as 0xFF00 for on and 0x0000 for off; a value other than 1 counts as off.
    frame[4] = value == 1 ? 0xFF : 0x00;
    frame[5] = 0x00;
    return frame;
}

Frame readRegistersFrame(std::string_view stationText, std::string_view functionText,
                         std::string_view startText, std::string_view quantityText)
{
    // Bytes 2 and 4, the high halves of start and quantity, stay 0, so neither can exceed 255. The
    // function code is rounded half to even, the other fields down: "3.5" gives 4 as function but
    // 3 as station.
    Frame frame{};
    frame[0] = orZero(wholeByteValue(stationText));
    frame[1] = orZero(byteValue(functionText));
    frame[3] = orZero(wholeByteValue(startText));
    frame[5] = orZero(wholeByteValue(quantityText));
    return frame;
}

Frame readAddressFrame()
{
    return Frame{modbus::AnyAddressStation, modbus::ReadAddress, 0x02, 0x00, 0x00, 0x01, 0, 0};
}

Frame changeAddressFrame(std::uint8_t currentAddress, std::uint8_t newAddress)
{
    return Frame{currentAddress,
                 modbus::WriteSingleRegister,
                 highByte(modbus::AddressRegister),
                 lowByte(modbus::AddressRegister),
                 0x00,
                 newAddress,
                 0,
                 0};
}

std::int16_t readReplyLength(const Frame &frame)
{
    // Four registers give 2 * 4 + 5 = 13 bytes. The largest result, 515 for a quantity byte of
    // 255, fits 16 bits.
    return static_cast<std::int16_t>(2 * frame[5] + 5);
}

std::optional<std::uint8_t> newAddressValue(std::string_view text)
{
    const auto address = wholeByteValue(text);
    if (!address || *address < modbus::MinAddress || *address > modbus::MaxAddress)
        return std::nullopt;
    return address;
}

std::optional<int> pollingInterval(std::string_view text)
{
    const auto number = readDecimal(text);
    if (!number)
        return std::nullopt;
    // The limits apply to the whole part, before rounding: 49.9 is refused although it would round
    // to 50.
    const std::int64_t whole = roundedDown(*number);
    if (whole < kMinInterval || whole > kMaxInterval)
        return std::nullopt;
    return static_cast<int>(roundedHalfEven(*number));
}

} // namespace relay
