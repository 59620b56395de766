#pragma once

#include "modbus/rtu_frame.h"

#include <cstddef>
#include <cstdint>

// Telling a gateway's kind by what answers: a converting gateway (Modbus TCP) answers a Modbus
// TCP request, whatever is on its bus; a transparent one passes an RTU request to the bus, and
// a module's RTU reply comes back.
namespace relay {

// The transaction identifier of the Modbus TCP probe. Its first byte, 0xFF, is no station:
// on a transparent gateway's bus the probe is no frame for any module.
constexpr std::uint16_t ProbeTransaction = 0xFF52;

// A read of one holding register (register 1) of station, as a Modbus TCP request.
Bytes modbusTcpProbe(std::uint8_t station);
// The same read as an RTU frame.
Bytes rtuProbe(std::uint8_t station);

enum class ProbeAnswer {
    None,      // not (yet) an answer to the probe
    ModbusTcp, // a Modbus TCP reply to the probe: a reply or an exception, from the gateway or a module
    Rtu,       // an RTU reply of the station to the probe, its CRC sound
};

// What the bytes received since modbusTcpProbe(station) was sent show.
ProbeAnswer answerToModbusTcpProbe(const std::uint8_t *bytes, std::size_t size, std::uint8_t station);
// What the bytes received since rtuProbe(station) was sent show.
ProbeAnswer answerToRtuProbe(const std::uint8_t *bytes, std::size_t size, std::uint8_t station);

} // namespace relay
