/*
 * Turns the [interlock] entries into an InterlockConfig, or into one message that says where the
 * first mistake stands. parseInterlockSection() looks each key up in a table of handlers; a
 * handler checks its value, stores it in the config being built and returns nothing, or returns
 * the problem. The groups value takes two steps: parseGroups() checks its form, then
 * unservedMember() compares its stations with those the service serves. The caller gets a config
 * only when all entries passed, so a section with a mistake is not applied in part.
 */
#include "busd/interlock/interlock_config.h"

#include "busd/config/config_values.h"
#include "modbus/modbus.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <functional>

namespace relay::busd {

namespace {

// Both the upper limit that wholeNumber() is given and the one the error message names, so the two
// cannot drift apart.
constexpr int MaxDeadTimeMs = 60000;

using Handler = std::function<std::optional<QString>(const ConfigEntry &)>; // a problem, or nothing

QString located(const QString &file, const ConfigEntry &entry, const QString &what)
{
    // The key and the text go in with one arg() call, so a %1 inside the key is not taken for a
    // place to fill. A result reads like busd.conf:12: dead-time-ms: given twice.
    return QStringLiteral("%1:%2: %3: %4").arg(file).arg(entry.line).arg(entry.key, what);
}

// Commas part the groups and plus signs their members: "1:1+1:2, 2:1+2:2" gives two groups of two
// channels. The first mistake sets *problem and ends the parse.
std::optional<QList<QList<ChannelId>>> parseGroups(const QString &value, QString *problem)
{
    static const QRegularExpression member(QStringLiteral("^([0-9]{1,3}):([0-9])$"));
    QList<QList<ChannelId>> groups;
    // split() keeps empty parts, so an empty value or a trailing comma yields an empty member,
    // which fails the pattern below and is reported.
    for (const QString &groupText : value.split(QLatin1Char(','))) {
        QList<ChannelId> group;
        for (const QString &memberText : groupText.split(QLatin1Char('+'))) {
            const QRegularExpressionMatch m = member.match(memberText.trimmed());
            // Without a match both captures are empty and convert to 0; the check that follows
            // rejects that before the id is used. Three digits at most keep toInt() from
            // overflowing.
            const ChannelId id{m.captured(1).toInt(), m.captured(2).toInt()};
            if (!m.hasMatch() || id.station < modbus::MinAddress || id.station > modbus::MaxAddress
                || id.channel < 1 || id.channel > ChannelCount) {
                *problem = QStringLiteral("\"%1\" is not station:channel (station %2 to %3, channel 1 to %4)")
                               .arg(memberText.trimmed())
                               .arg(modbus::MinAddress)
                               .arg(modbus::MaxAddress)
                               .arg(ChannelCount);
                return std::nullopt;
            }
            // Looks within the current group alone, so one channel may stand in several groups.
            if (group.contains(id)) {
                *problem = QStringLiteral("%1 stands twice in one group").arg(id.text());
                return std::nullopt;
            }
            group << id;
        }
        if (group.size() < 2) {
            *problem = QStringLiteral("a group needs two channels or more, joined by +");
            return std::nullopt;
        }
        groups << group;
    }
    return groups;
}

QString servedText(const ServedStations &served)
{
    if (served.scanLast > 0)
        return QStringLiteral("stations = scan %1-%2").arg(served.scanFirst).arg(served.scanLast);
    QStringList stations;
    for (int station : served.stations)
        stations << QString::number(station);
    return stations.isEmpty() ? QStringLiteral("no stations") : QStringLiteral("stations = ") + stations.join(", ");
}

// Names the first member whose station is not served. With a scan of 1 to 10, the group 1:1+12:3
// is refused because of 12:3.
std::optional<QString> unservedMember(const QList<QList<ChannelId>> &groups, const ServedStations &served)
{
    for (const QList<ChannelId> &group : groups) {
        for (ChannelId member : group) {
            if (!served.mayServe(member.station))
                return QStringLiteral("%1 names station %2, which the service does not serve (%3): its group "
                                      "could not be kept")
                    .arg(member.text())
                    .arg(member.station)
                    .arg(servedText(served));
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<InterlockConfig> parseInterlockSection(const QString &file, const ConfigSection &entries,
                                                     const ServedStations &served, QString *error)
{
    InterlockConfig config;
    // The handlers hold references to config and served, which is sound because they run before
    // this function returns and are not kept.
    const QHash<QString, Handler> handlers = {
        {QStringLiteral("groups"), [&](const ConfigEntry &e) -> std::optional<QString> {
             QString problem;
             const auto groups = parseGroups(e.value, &problem);
             if (!groups)
                 return problem;
             if (const std::optional<QString> unserved = unservedMember(*groups, served))
                 return unserved;
             // Stored after both checks, so config.groups does not hold a group that was refused.
             config.groups = *groups;
             return std::nullopt;
         }},
        {QStringLiteral("dead-time-ms"), [&](const ConfigEntry &e) -> std::optional<QString> {
             const std::optional<int> ms = wholeNumber(e.value, 0, MaxDeadTimeMs);
             if (!ms)
                 return QStringLiteral("\"%1\" is not a number of milliseconds from 0 to %2").arg(e.value).arg(MaxDeadTimeMs);
             config.deadTimeMs = *ms;
             return std::nullopt;
         }},
        {QStringLiteral("off-at-start"), [&](const ConfigEntry &e) -> std::optional<QString> {
             const std::optional<bool> on = yesNo(e.value);
             if (!on)
                 return QStringLiteral("\"%1\" is neither yes nor no").arg(e.value);
             config.offAtStart = *on;
             return std::nullopt;
         }},
    };
    QSet<QString> seen;
    for (const ConfigEntry &entry : entries) {
        const auto handler = handlers.constFind(entry.key);
        if (handler == handlers.constEnd()) {
            *error = located(file, entry, QStringLiteral("unknown key in [%1]").arg(entry.section));
            return std::nullopt;
        }
        // A second value would silently replace the first, so a repeated key is an error even when
        // both values agree.
        if (seen.contains(entry.key)) {
            *error = located(file, entry, QStringLiteral("given twice"));
            return std::nullopt;
        }
        seen.insert(entry.key);
        if (const std::optional<QString> problem = (*handler)(entry)) {
            *error = located(file, entry, *problem);
            return std::nullopt;
        }
    }
    // Keys that were not given keep the defaults of InterlockConfig; an empty section yields no
    // groups, 500 ms and no switching off at the start.
    return config;
}

} // namespace relay::busd
