#pragma once

#include <chrono>

// How long characters and the silences between frames last on a Modbus RTU line.
namespace relay {

// A Modbus RTU character: start bit, 8 data bits, a parity bit or a second stop bit, stop bit.
constexpr int RtuBitsPerCharacter = 11;

// Above 19200 baud, 3.5 characters would be shorter than this; Modbus fixes the silence there
// so that receivers with coarse timers still see the end of a frame.
constexpr std::chrono::microseconds MinFrameSilence{1750};

// Bits a character takes, counted in half bits so that 1.5 stop bits stay whole.
constexpr int RtuHalfBitsPerCharacter = 2 * RtuBitsPerCharacter;

// How long halfCharacters / 2 characters take at the baud rate, rounded up to whole
// microseconds. A baud rate below 1 counts as 1.
std::chrono::microseconds characterTime(int baud, int halfCharacters,
                                        int halfBitsPerCharacter = RtuHalfBitsPerCharacter);

// The silence that ends a frame and must pass before the next one: 3.5 characters at the baud
// rate, rounded up, and never less than MinFrameSilence. A line whose characters are not 11
// bits (8 data bits, no parity, one stop bit) may pass its own character size.
std::chrono::microseconds frameSilence(int baud, int halfBitsPerCharacter = RtuHalfBitsPerCharacter);

} // namespace relay
