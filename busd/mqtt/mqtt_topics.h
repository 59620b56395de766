#pragma once

#include "busd/channel_id.h"
#include "busd/interlock/interlock.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace relay::busd {

constexpr int MaxPulseMs = 3600000; // an hour: longer is not a pulse
constexpr qsizetype MaxCommandSize = 64;

// The topic tree of one node:
//   <prefix>/<node>/availability                  the service: online, or its last will offline
//   <prefix>/<node>/line                          the line: up, or down while it is away or not open
//   <prefix>/<node>/<station>/availability        a module: online / offline, from the polls
//   <prefix>/<node>/<station>/<channel>/state     ON / OFF, retained, as the module confirmed it
//   <prefix>/<node>/<station>/<channel>/set       ON, OFF, PULSE <ms>
//   <discovery>/switch/<node>_<station>_<channel>/config   Home Assistant discovery
//   <discovery>/status                            Home Assistant's own online / offline
struct Topics {
    QString prefix;
    QString node;
    QString discoveryPrefix;

    QString nodeAvailability() const;
    QString line() const;
    QString stationAvailability(int station) const;
    QString state(ChannelId channel) const;
    QString set(ChannelId channel) const;
    QString setFilter() const;
    QString discoveryConfig(ChannelId channel) const;
    QString discoveryFilter() const;
    QString discoveryStatus() const;
    QString uniqueId(ChannelId channel) const;
    QString deviceId(int station) const;
};

struct SetTopic {
    enum Kind { NotSet, BadStation, BadChannel, Valid };
    Kind kind = NotSet;
    ChannelId channel; // station and channel as far as they are numbers
};
constexpr qsizetype MaxTopicPrefixLength = 128;

// Why the broker would refuse a prefix of topic names, or nothing: MQTT's rules for a topic name
// (UTF-8 without NUL or control characters, no wildcard + or #), no empty level, and not a
// first level with a leading $ that brokers keep for themselves ($SYS).
std::optional<QString> topicPrefixProblem(const QString &prefix);

// What a topic under the set filter names. Numbers are plain decimals without leading zeros.
SetTopic parseSetTopic(const Topics &topics, const QString &topic);

// The channel a discovery topic of this node names, or nothing.
std::optional<ChannelId> parseDiscoveryTopic(const Topics &topics, const QString &topic);

// ON, OFF or PULSE <ms> (1 to MaxPulseMs), in any case, with spaces around; nothing otherwise.
std::optional<SwitchCommand> parseCommand(const QByteArray &payload);

// The retained discovery payload of one channel's switch.
QByteArray discoveryPayload(const Topics &topics, ChannelId channel, const QString &version);

} // namespace relay::busd
