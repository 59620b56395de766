#pragma once

#include <QHashFunctions>
#include <QString>

namespace relay::busd {

constexpr int ChannelCount = 4;

// One relay channel on the bus: the module's station and its channel, 1 to 4.
struct ChannelId {
    int station = 0;
    int channel = 0;

    friend bool operator==(ChannelId a, ChannelId b) { return a.station == b.station && a.channel == b.channel; }
    friend bool operator!=(ChannelId a, ChannelId b) { return !(a == b); }
    friend bool operator<(ChannelId a, ChannelId b)
    {
        return a.station != b.station ? a.station < b.station : a.channel < b.channel;
    }
    friend size_t qHash(ChannelId id, size_t seed = 0) { return qHashMulti(seed, id.station, id.channel); }
    QString text() const { return QStringLiteral("%1:%2").arg(station).arg(channel); }
};

} // namespace relay::busd
