#pragma once

#include "sim/relay_module.h"

#include <QString>

#include <optional>

namespace relay::sim {

// The channel states that the store coil keeps: one line of four hexadecimal words, channel 1
// first, for example "0055 0000 0000 0055". A missing file means every channel off; anything
// but a regular file (a FIFO, a device) is refused without being opened for a blocking read.
std::optional<ChannelStates> loadChannelStates(const QString &path, QString &error);
QString channelStatesText(const ChannelStates &channels);
bool saveChannelStates(const QString &path, const ChannelStates &channels, QString &error);

} // namespace relay::sim
