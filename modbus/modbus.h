#pragma once

#include <array>
#include <cstdint>

// The numbers of the four-channel relay module, as its manual gives them.
namespace relay::modbus {

constexpr std::uint8_t ReadHoldingRegisters = 0x03;
constexpr std::uint8_t WriteSingleCoil = 0x05;
constexpr std::uint8_t WriteSingleRegister = 0x06;
constexpr std::uint8_t WriteMultipleCoils = 0x0F;
constexpr std::uint8_t WriteMultipleRegisters = 0x10;
constexpr std::uint8_t MaskWriteRegister = 0x16;
constexpr std::uint8_t ReadWriteMultipleRegisters = 0x17;
constexpr std::uint8_t ReadAddress = 0x25; // module-specific

// Station 0 addresses every module at once: each carries out a write sent to it and none replies.
constexpr std::uint8_t BroadcastStation = 0x00;

// Station that every module answers, whatever its own address: used to read the address.
constexpr std::uint8_t AnyAddressStation = 0xFA;

// Holding registers that switch channels 1 to 4. Channels 3 and 4 are 30 and 31, not 3 and 4.
constexpr std::array<std::uint16_t, 4> ChannelRegisters = {0x0001, 0x0002, 0x001E, 0x001F};
constexpr std::uint16_t RelayHigh = 0x0055;
constexpr std::uint16_t RelayLow = 0x0000;

// The store coil: writing it on makes the module keep its channel states.
constexpr std::uint16_t StoreCoil = 0x0000;

// Writing this register changes the module's bus address.
constexpr std::uint16_t AddressRegister = 0x0B00;
constexpr int MinAddress = 1;
constexpr int MaxAddress = 249;

// The console's receive thresholds: how many bytes must be waiting before it handles a reply.
// They are deliberately not the replies' true lengths (8 bytes for a write, 7 for the
// read-address reply; see rtu_frame.h). Making them equal would change what the console shows:
// - 6 after a channel write, an address change or the read-address request: a reply is
//   handled once six of its bytes wait, so a 5-byte exception reply raises no receive event.
// - 9 after the store write: its 8-byte reply never reaches 9 bytes, so it raises no receive
//   event and the console shows nothing for it.
constexpr std::int16_t WriteRegisterReceiveThreshold = 6;
constexpr std::int16_t WriteCoilReceiveThreshold = 9;
constexpr std::int16_t AddressReceiveThreshold = 6;

// Exception replies carry the function code with this bit set, then one of these codes.
constexpr std::uint8_t ExceptionFlag = 0x80;
constexpr std::uint8_t IllegalFunction = 0x01;
constexpr std::uint8_t IllegalDataAddress = 0x02;
constexpr std::uint8_t IllegalDataValue = 0x03;
// A converting gateway's own answers: it has no way to the unit, or the unit gave it no reply.
constexpr std::uint8_t GatewayPathUnavailable = 0x0A;
constexpr std::uint8_t GatewayTargetFailedToRespond = 0x0B;

// Most registers one read may ask for: their 250 bytes fill a 256-byte RTU frame.
constexpr int MaxReadQuantity = 125;

// Single-coil writes carry FF 00 for on and 00 00 for off.
constexpr std::uint16_t CoilOn = 0xFF00;
constexpr std::uint16_t CoilOff = 0x0000;

} // namespace relay::modbus
