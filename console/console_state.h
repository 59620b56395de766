#pragma once

#include <cstdint>
#include <string>

namespace relay {

// What the module's reply to the request in flight will mean to the reply handler.
namespace ReplyKinds {
constexpr std::int16_t None = 0;      // before any request
constexpr std::int16_t RelayLamp = 1; // register write or read: colour a relay lamp
constexpr std::int16_t CoilWrite = 3; // store: nothing beyond the dump
constexpr std::int16_t Address = 5;   // read or change address: fill the address fields
}

// The console's variables. They live as long as the window and start at these values.
struct ConsoleState {
    std::int16_t CommNum = 0;
    std::int32_t CommRate = 0;     // 0: no rate set, becomes 9600 at start-up; 32 bits hold 38400 and up
    std::uint8_t HiByte = 0;       // low-order CRC byte, frame byte 6
    std::uint8_t LoByte = 0;       // high-order CRC byte, frame byte 7
    std::string SendText;          // request echo of the last request
    std::int16_t ReplyKind = ReplyKinds::None;
    std::int16_t ReplyLength = 0;  // receive threshold handed to the port
    std::int32_t RecCount = 0;     // serial events since the last "循环"
    bool CommOK = false;           // link ready: polling sends only while true
};

} // namespace relay
