/*
 * Offers a frame to the modules in bus order and folds their separate outcomes into one for the
 * line, ANDing replies that coincide.
 */
#include "sim/relay_bus.h"

#include <algorithm>

namespace relay::sim {

RelayBus::RelayBus(const std::vector<std::uint8_t> &addresses, const ChannelStates &channels)
{
    m_modules.reserve(addresses.size());
    for (const std::uint8_t address : addresses)
        m_modules.emplace_back(address, channels);
}

BusOutcome RelayBus::handle(const Bytes &frame)
{
    BusOutcome bus;
    std::vector<Bytes> replies;
    for (std::size_t i = 0; i < m_modules.size(); ++i) {
        Outcome outcome = m_modules[i].handle(frame);
        if (outcome.stored)
            bus.storedModule = int(i);
        // Framing, CRC and broadcast are the frame's own, so every module meets the same one.
        if (outcome.fate != RequestFate::Answered) {
            // OtherStation is skipped so that it can't hide what another module found; Answered,
            // set after the loop, outranks the rest.
            if (outcome.fate != RequestFate::OtherStation)
                bus.fate = outcome.fate;
            continue;
        }
        // This copy has to come before the move on the next line, which empties the source.
        bus.replies.push_back({i, outcome.reply});
        replies.push_back(std::move(outcome.reply));
    }
    bus.answeringModules = int(replies.size());
    if (!replies.empty()) {
        bus.fate = RequestFate::Answered;
        bus.reply = collided(replies);
    }
    return bus;
}

Bytes collided(const std::vector<Bytes> &replies)
{
    Bytes line;
    for (const Bytes &reply : replies) {
        // The first reply meets an empty line, so common is 0 and it is copied whole.
        const std::size_t common = std::min(line.size(), reply.size());
        for (std::size_t i = 0; i < common; ++i)
            line[i] &= reply[i];
        line.insert(line.end(), reply.begin() + std::ptrdiff_t(common), reply.end());
    }
    return line;
}

} // namespace relay::sim
