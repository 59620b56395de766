/*
 * Turns channels into topic names and topic names back into channels, checks the prefix those
 * names start with, and reads and writes the payloads that go with them. The builders only join
 * the strings held in Topics with station and channel numbers. The two parsers undo set() and
 * discoveryConfig(), and both accept numbers only through plainNumber, so a topic with a padded
 * number is refused. Nothing here keeps state between calls or talks to the broker; failure is
 * reported through an empty optional or a SetTopic kind.
 */
#include "busd/mqtt/mqtt_topics.h"

#include "modbus/modbus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace relay::busd {

namespace {

// 1 to 999 without leading zeros, so that each channel has exactly one topic.
std::optional<int> plainNumber(const QString &text)
{
    // Three digits at most keep toInt far from overflow; 0, 07 and 1000 all give nothing.
    static const QRegularExpression pattern(QStringLiteral("^[1-9][0-9]{0,2}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    return text.toInt();
}

// What MQTT brokers refuse in a topic, as mosquitto checks its UTF-8: control characters
// (C0, DEL and C1), and U+FFFD, which stands in the text where the file's bytes were no UTF-8.
bool isRefusedCharacter(char32_t c)
{
    // The last range holds the surrogates, which UTF-8 has no encoding for.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xfffd || (c >= 0xd800 && c <= 0xdfff);
}

} // namespace

// The checks run in order and the first problem found is returned. Each text is the end of a
// sentence, so the caller can put the name of the setting in front.
std::optional<QString> topicPrefixProblem(const QString &prefix)
{
    if (prefix.isEmpty())
        return QStringLiteral("is empty");
    // The size counts UTF-16 units, not bytes: 128 of them pass, 129 do not.
    if (prefix.size() > MaxTopicPrefixLength)
        return QStringLiteral("is longer than %1 characters").arg(MaxTopicPrefixLength);
    // Walking code points rather than QChars judges a character outside the basic plane as one,
    // not as two surrogates. A tab is reported as U+0009, padded to four hex digits.
    for (const char32_t c : prefix.toUcs4()) {
        if (isRefusedCharacter(c))
            return c == 0xfffd ? QStringLiteral("is not UTF-8 text")
                               : QStringLiteral("holds the control character U+%1").arg(quint32(c), 4, 16, QLatin1Char('0'));
    }
    // A wildcard here would also widen the filters that are built from the prefix.
    if (prefix.contains(QLatin1Char('+')) || prefix.contains(QLatin1Char('#')))
        return QStringLiteral("holds a wildcard (+ or #), which no topic name may");
    // Only the first character counts: home/$x passes.
    if (prefix.startsWith(QLatin1Char('$')))
        return QStringLiteral("starts with $: such topics ($SYS) belong to the broker");
    // split keeps empty parts, so /home, home/ and home//x each yield an empty level and are
    // refused.
    for (const QString &level : prefix.split(QLatin1Char('/'))) {
        if (level.isEmpty())
            return QStringLiteral("has an empty level (levels are joined by one /, none at the ends)");
    }
    return std::nullopt;
}

QString Topics::nodeAvailability() const
{
    return prefix + QLatin1Char('/') + node + QStringLiteral("/availability");
}

QString Topics::line() const
{
    return prefix + QLatin1Char('/') + node + QStringLiteral("/line");
}

QString Topics::stationAvailability(int station) const
{
    return QStringLiteral("%1/%2/%3/availability").arg(prefix, node).arg(station);
}

QString Topics::state(ChannelId channel) const
{
    return QStringLiteral("%1/%2/%3/%4/state").arg(prefix, node).arg(channel.station).arg(channel.channel);
}

QString Topics::set(ChannelId channel) const
{
    return QStringLiteral("%1/%2/%3/%4/set").arg(prefix, node).arg(channel.station).arg(channel.channel);
}

// Each + stands for exactly one level, whatever its text, so the broker also delivers topics such
// as <prefix>/<node>/x/y/set; parseSetTopic has to sort those out.
QString Topics::setFilter() const
{
    return prefix + QLatin1Char('/') + node + QStringLiteral("/+/+/set");
}

// Node, station and channel share one level, so that the single + of discoveryFilter covers them.
// Node n1, station 5, channel 2 give n1_5_2.
QString Topics::discoveryConfig(ChannelId channel) const
{
    return QStringLiteral("%1/switch/%2_%3_%4/config").arg(discoveryPrefix, node).arg(channel.station).arg(channel.channel);
}

// A wildcard can only replace a whole level, so the filter cannot be narrowed to this node.
// Entries of other nodes and programs arrive too, and parseDiscoveryTopic tells them apart.
QString Topics::discoveryFilter() const
{
    return discoveryPrefix + QStringLiteral("/switch/+/config");
}

QString Topics::discoveryStatus() const
{
    return discoveryPrefix + QStringLiteral("/status");
}

// Home Assistant recognises an entity by this id, so a changed format makes known switches appear
// as new ones.
QString Topics::uniqueId(ChannelId channel) const
{
    return QStringLiteral("relay-busd_%1_%2_%3").arg(node).arg(channel.station).arg(channel.channel);
}

QString Topics::deviceId(int station) const
{
    return QStringLiteral("relay-busd_%1_%2").arg(node).arg(station);
}

// Separates topics that are no set topic at all, which callers can pass over, from set topics with
// a wrong number, which are worth a message.
SetTopic parseSetTopic(const Topics &topics, const QString &topic)
{
    // The closing slash keeps node n1 from matching topics of node n10.
    const QString head = topics.prefix + QLatin1Char('/') + topics.node + QLatin1Char('/');
    SetTopic result;
    if (!topic.startsWith(head))
        return result;
    const QStringList levels = topic.mid(head.size()).split(QLatin1Char('/'));
    if (levels.size() != 3 || levels[2] != QLatin1String("set"))
        return result;
    const std::optional<int> station = plainNumber(levels[0]);
    const std::optional<int> channel = plainNumber(levels[1]);
    // A level that is no plain number becomes 0, which plainNumber never returns: x/2 gives
    // station 0 and channel 2. Numbers beyond the limits are kept as they were read.
    result.channel = {station.value_or(0), channel.value_or(0)};
    // The station is judged first, so a topic with both numbers wrong counts as BadStation.
    if (!station || *station > modbus::MaxAddress)
        result.kind = SetTopic::BadStation;
    else if (!channel || *channel > ChannelCount)
        result.kind = SetTopic::BadChannel;
    else
        result.kind = SetTopic::Valid;
    return result;
}

std::optional<ChannelId> parseDiscoveryTopic(const Topics &topics, const QString &topic)
{
    const QString head = topics.discoveryPrefix + QStringLiteral("/switch/") + topics.node + QLatin1Char('_');
    const QString tail = QStringLiteral("/config");
    // The head ends in _ and the tail holds none, so the two cannot overlap in a short topic and
    // the length cut out between them is never negative.
    if (!topic.startsWith(head) || !topic.endsWith(tail))
        return std::nullopt;
    // The node may hold '_' itself: what follows it must be exactly <station>_<channel>.
    const QStringList numbers = topic.mid(head.size(), topic.size() - head.size() - tail.size()).split(QLatin1Char('_'));
    // For node n, the entry n_1_5_2 of a node n_1 leaves 1_5_2, three parts, and is not taken for
    // one of ours.
    if (numbers.size() != 2)
        return std::nullopt;
    const std::optional<int> station = plainNumber(numbers[0]);
    const std::optional<int> channel = plainNumber(numbers[1]);
    // Unlike parseSetTopic, this does not hold the station against modbus::MaxAddress; any station
    // up to 999 is returned.
    if (!station || !channel || *channel > ChannelCount)
        return std::nullopt;
    return ChannelId{*station, *channel};
}

std::optional<SwitchCommand> parseCommand(const QByteArray &payload)
{
    // The raw size counts, spaces included, before any copy of the payload is made.
    if (payload.size() > MaxCommandSize)
        return std::nullopt;
    const QByteArray text = payload.trimmed().toUpper();
    if (text == "ON")
        return SwitchCommand{SwitchCommand::On, 0};
    if (text == "OFF")
        return SwitchCommand{SwitchCommand::Off, 0};
    // At most seven digits keep toInt within range; the limit proper is checked below. After
    // trimming and upper-casing, "pulse  0500" gives 500 ms, while 0 and 3600001 are refused.
    static const QRegularExpression pulse(QStringLiteral("^PULSE +([0-9]{1,7})$"));
    const QRegularExpressionMatch m = pulse.match(QString::fromLatin1(text));
    if (!m.hasMatch())
        return std::nullopt;
    const int ms = m.captured(1).toInt();
    if (ms < 1 || ms > MaxPulseMs)
        return std::nullopt;
    return SwitchCommand{SwitchCommand::Pulse, ms};
}

QByteArray discoveryPayload(const Topics &topics, ChannelId channel, const QString &version)
{
    const QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{topics.deviceId(channel.station)}},
        {QStringLiteral("name"), QStringLiteral("TR5630K station %1 on %2").arg(channel.station).arg(topics.node)},
        {QStringLiteral("model"), QStringLiteral("TR5630K four-channel relay module")},
        {QStringLiteral("sw_version"), QStringLiteral("relay-busd ") + version},
    };
    // The words and topics here must agree with what the bridge publishes and parseCommand
    // accepts. With mode all, the switch is available only while service, line and station all
    // report so; the line entry names its own words because it says up and down. With optimistic
    // off, Home Assistant waits for the state topic instead of assuming that a command worked.
    const QJsonObject config{
        {QStringLiteral("unique_id"), topics.uniqueId(channel)},
        {QStringLiteral("object_id"), QStringLiteral("%1_%2_%3").arg(topics.node).arg(channel.station).arg(channel.channel)},
        {QStringLiteral("name"), QStringLiteral("Channel %1").arg(channel.channel)},
        {QStringLiteral("command_topic"), topics.set(channel)},
        {QStringLiteral("state_topic"), topics.state(channel)},
        {QStringLiteral("payload_on"), QStringLiteral("ON")},
        {QStringLiteral("payload_off"), QStringLiteral("OFF")},
        {QStringLiteral("state_on"), QStringLiteral("ON")},
        {QStringLiteral("state_off"), QStringLiteral("OFF")},
        {QStringLiteral("optimistic"), false},
        {QStringLiteral("qos"), 1},
        {QStringLiteral("retain"), false},
        {QStringLiteral("availability"),
         QJsonArray{QJsonObject{{QStringLiteral("topic"), topics.nodeAvailability()}},
                    QJsonObject{{QStringLiteral("topic"), topics.line()},
                                {QStringLiteral("payload_available"), QStringLiteral("up")},
                                {QStringLiteral("payload_not_available"), QStringLiteral("down")}},
                    QJsonObject{{QStringLiteral("topic"), topics.stationAvailability(channel.station)}}}},
        {QStringLiteral("availability_mode"), QStringLiteral("all")},
        {QStringLiteral("payload_available"), QStringLiteral("online")},
        {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
        {QStringLiteral("device"), device},
    };
    return QJsonDocument(config).toJson(QJsonDocument::Compact);
}

} // namespace relay::busd
