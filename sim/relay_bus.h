#pragma once

#include "sim/relay_module.h"

#include <vector>

namespace relay::sim {

// What became of a frame on a line shared by several modules.
struct ModuleReply {
    std::size_t module = 0; // index on the bus
    Bytes reply;
};

struct BusOutcome {
    RequestFate fate = RequestFate::OtherStation;
    Bytes reply;             // what the line carries back; empty unless answered
    std::vector<ModuleReply> replies; // each answering module's own reply
    int storedModule = -1;   // index of a module that kept its channel states, if any
    int answeringModules = 0;
};

// Several relay modules on one line, each with its own address and channels, or none at all.
// Every module sees every request; when more than one answers, their drivers talk at once and
// the line carries one frame of their bytes combined. A broadcast is carried out by all.
class RelayBus
{
public:
    explicit RelayBus(const std::vector<std::uint8_t> &addresses, const ChannelStates &channels = {});

    BusOutcome handle(const Bytes &frame);

    std::size_t size() const { return m_modules.size(); }
    const RelayModule &module(std::size_t index) const { return m_modules[index]; }

private:
    std::vector<RelayModule> m_modules;
};

// Replies sent at the same time, bit by bit: a 0 from any driver wins (AND). Where one reply is
// longer, its own bytes stand.
Bytes collided(const std::vector<Bytes> &replies);

} // namespace relay::sim
