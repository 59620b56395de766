#pragma once

#include "modbus/rtu_frame.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct ConsoleState;

// Crc16 over bytes 0 to 5, then HiByte into byte 6 and LoByte into byte 7. Code that has no
// console state seals with sealed(Frame) from rtu_frame.h.
void sealFrame(Frame &frame, ConsoleState &state);

std::string requestEcho(const Frame &frame);

// Bytes 0 to 5 of each request. A text that yields no byte, or a parameter outside
// 0 to 255, leaves its byte at 0 and the request goes on.
Frame writeRegisterFrame(std::string_view stationText, int StartaddressH, int StartAddL,
                         int valueH, int valueL);
Frame writeCoilFrame(std::string_view stationText, int StartaddressH, int StartAddL, int value);
Frame readRegistersFrame(std::string_view stationText, std::string_view functionText,
                         std::string_view startText, std::string_view quantityText);
Frame readAddressFrame();
Frame changeAddressFrame(std::uint8_t currentAddress, std::uint8_t newAddress);

// Bytes a register-read reply holds: address, function, count, two per register, CRC.
std::int16_t readReplyLength(const Frame &frame);

// A new bus address: the text rounded down, 1 to 249.
std::optional<std::uint8_t> newAddressValue(std::string_view text);

// A polling interval: refused unless the whole part lies in 50 to 60000; the interval is
// the number rounded half to even, so 60000.7 gives 60001.
std::optional<int> pollingInterval(std::string_view text);

} // namespace relay
