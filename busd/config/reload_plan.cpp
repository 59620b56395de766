/*
 * Compares the configuration in force with a freshly read one and works out what a reload may take
 * over. Most keys are compared as text through one table, comparedKeys, which changedKeys walks to
 * name the differences and valueInForce searches to show a value. keysForNextStart picks out the
 * changes that must wait, using the same text helpers as the table. appliedAtOnce then starts from
 * the fresh configuration and puts back the listen address and the stations when they are among
 * those.
 */
#include "busd/config/reload_plan.h"

#include <functional>
#include <vector>

namespace relay::busd {
namespace {

QString echoText(LineEcho echo)
{
    switch (echo) {
    case LineEcho::On: return QStringLiteral("on");
    case LineEcho::Off: return QStringLiteral("off");
    case LineEcho::Auto: break;
    }
    // Auto leaves the switch and ends here, so every path returns a text.
    return QStringLiteral("auto");
}

QString listenText(const BusdConfig &config)
{
    // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: ::1
    // with port 1502 gives [::1]:1502.
    const QString host = config.listenHost.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(config.listenHost)
                                                                      : config.listenHost;
    return QStringLiteral("%1:%2").arg(host).arg(config.listenPort);
}

QString stationsText(const BusdConfig &config)
{
    // With a scan set, its range alone stands for the stations: the list is what the scan found,
    // and comparing it would show a change where the file has none.
    if (config.scanLast > 0)
        return QStringLiteral("scan %1-%2").arg(config.scanFirst).arg(config.scanLast);
    QStringList stations;
    for (const int station : config.stations)
        stations << QString::number(station);
    return stations.join(QStringLiteral(", "));
}

// The order of groups and of members is part of the text, so a mere reordering counts as a change.
QString groupsText(const InterlockConfig &config)
{
    QStringList groups;
    for (const QList<ChannelId> &group : config.groups) {
        QStringList members;
        for (const ChannelId member : group)
            members << member.text();
        groups << members.join(QLatin1Char('+'));
    }
    return groups.join(QStringLiteral(", "));
}

QString yesNoText(bool value) { return value ? QStringLiteral("yes") : QStringLiteral("no"); }

// Each key a reload compares, as the file names it, and its value as text. The [mqtt] section
// is compared whole (its password must not be shown), in sameMqtt.
struct KeyText {
    QString key;
    std::function<QString(const ServiceConfig &)> text;
};

const std::vector<KeyText> &comparedKeys()
{
    // changedKeys gives its names in this order. A setting without a row here goes unreported, and
    // the names "listen", "stations" and "[interlock] off-at-start" must stay the same as in
    // keysForNextStart, or valueInForce finds no value for them.
    static const std::vector<KeyText> keys = {
        {QStringLiteral("device"), [](const ServiceConfig &c) { return c.bus.device; }},
        {QStringLiteral("baud"), [](const ServiceConfig &c) { return QString::number(c.bus.baud); }},
        {QStringLiteral("echo"), [](const ServiceConfig &c) { return echoText(c.bus.echo); }},
        {QStringLiteral("listen"), [](const ServiceConfig &c) { return listenText(c.bus); }},
        {QStringLiteral("stations"), [](const ServiceConfig &c) { return stationsText(c.bus); }},
        {QStringLiteral("poll-ms"), [](const ServiceConfig &c) { return QString::number(c.bus.pollMs); }},
        {QStringLiteral("max-clients"), [](const ServiceConfig &c) { return QString::number(c.bus.maxClients); }},
        {QStringLiteral("broadcast"), [](const ServiceConfig &c) { return yesNoText(c.bus.broadcast); }},
        {QStringLiteral("timeout-ms"), [](const ServiceConfig &c) { return QString::number(c.bus.timeoutMs); }},
        {QStringLiteral("idle-timeout-s"), [](const ServiceConfig &c) { return QString::number(c.bus.idleTimeoutS); }},
        {QStringLiteral("[interlock] groups"), [](const ServiceConfig &c) { return groupsText(c.interlock); }},
        {QStringLiteral("[interlock] dead-time-ms"),
         [](const ServiceConfig &c) { return QString::number(c.interlock.deadTimeMs); }},
        {QStringLiteral("[interlock] off-at-start"),
         [](const ServiceConfig &c) { return yesNoText(c.interlock.offAtStart); }},
    };
    return keys;
}

bool sameMqtt(const std::optional<MqttConfig> &a, const std::optional<MqttConfig> &b)
{
    if (a.has_value() != b.has_value())
        return false;
    // Both are present or both absent by now, so a test of a alone guards both dereferences.
    return !a || sameMqttConfig(*a, *b);
}

bool involvesScan(const BusdConfig &config) { return config.scanLast > 0; }

} // namespace

QStringList changedKeys(const ServiceConfig &inForce, const ServiceConfig &fresh)
{
    QStringList changed;
    for (const KeyText &key : comparedKeys()) {
        if (key.text(inForce) != key.text(fresh))
            changed << key.key;
    }
    if (!sameMqtt(inForce.mqtt, fresh.mqtt))
        changed << QStringLiteral("[mqtt]");
    return changed;
}

QStringList keysForNextStart(const ServiceConfig &inForce, const ServiceConfig &fresh)
{
    // A change from the list "1, 2" to "1, 3" does not wait; one from "scan 1-10" to "1, 2" does,
    // as a scan is on one side.
    QStringList waiting;
    // The listening socket is opened once, before the service drops what it may not keep.
    if (listenText(inForce.bus) != listenText(fresh.bus))
        waiting << QStringLiteral("listen");
    // A scan runs once, at the start; a new range, or a scan in place of a list, waits for it.
    if (stationsText(inForce.bus) != stationsText(fresh.bus) && (involvesScan(inForce.bus) || involvesScan(fresh.bus)))
        waiting << QStringLiteral("stations");
    // Only the start switches everything off.
    if (inForce.interlock.offAtStart != fresh.interlock.offAtStart)
        waiting << QStringLiteral("[interlock] off-at-start");
    return waiting;
}

ServiceConfig appliedAtOnce(const ServiceConfig &inForce, const ServiceConfig &fresh)
{
    // What is not put back below comes from fresh: if the port goes from 1502 to 1600 and baud
    // from 9600 to 19200, the result has port 1502 and baud 19200.
    ServiceConfig applied = fresh;
    const QStringList waiting = keysForNextStart(inForce, fresh);
    if (waiting.contains(QStringLiteral("listen"))) {
        applied.bus.listenHost = inForce.bus.listenHost;
        applied.bus.listenPort = inForce.bus.listenPort;
    }
    // The three go back together, because scanLast decides whether the list or the range counts; a
    // mix of old and new would describe stations that neither configuration has.
    if (waiting.contains(QStringLiteral("stations"))) {
        applied.bus.stations = inForce.bus.stations;
        applied.bus.scanFirst = inForce.bus.scanFirst;
        applied.bus.scanLast = inForce.bus.scanLast;
    }
    return applied;
}

QString valueInForce(const ServiceConfig &config, const QString &key)
{
    for (const KeyText &compared : comparedKeys()) {
        if (compared.key == key)
            return compared.text(config);
    }
    // A key outside the table gives an empty text, and so does "[mqtt]", which has no row there.
    return QString();
}

} // namespace relay::busd
