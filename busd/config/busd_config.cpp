/*
 * Turns the text of a configuration file into a BusdConfig, or into one error that names the file
 * and, where there is one, the line. readBusdConfig() reads the file within a size bound and
 * passes it to parseBusdConfig(), which goes line by line and stops at the first error. Keys
 * before any section are checked and stored through the table in keyRules(), whose entries pair a
 * parser with the wording of its error. Keys inside a section are only collected, as text with
 * their line numbers.
 */
#include "busd/config/busd_config.h"

#include "busd/config/config_values.h"

#include "common/bounded_file.h"
#include "modbus/modbus.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

namespace relay::busd {
namespace {

constexpr qsizetype ConfigBound = 64 * 1024;
const QStringList AutomationSections = {QStringLiteral("mqtt"), QStringLiteral("interlock")};

// ADDRESS:PORT, [IPV6]:PORT.
bool parseListen(const QString &text, BusdConfig &config)
{
    // Group 1 is the host, with its brackets if it is IPv6, and group 2 the port. An IPv6 address
    // without brackets does not match, as its colons could not be told from the port's.
    static const QRegularExpression form(QStringLiteral("^(\\[[0-9A-Fa-f:.]+\\]|[^\\[\\]:\\s]+):([0-9]{1,5})$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return false;
    // Five digits can still say 99999, so the range is checked here. Port 0 is accepted.
    const std::optional<int> port = wholeNumber(match.captured(2), 0, 65535);
    if (!port)
        return false;
    QString host = match.captured(1);
    if (host.startsWith(QLatin1Char('[')))
        host = host.mid(1, host.size() - 2);
    if (QHostAddress(host).isNull())
        return false; // a name would be looked up, perhaps to another address each start
    // Written only after all the checks, so a refused value leaves the configuration as it was.
    config.listenHost = host;
    config.listenPort = quint16(*port);
    return true;
}

// Takes either a scan range or a list, and clears the other form, so the two are never both set.
// "scan 1-20" gives scanFirst 1, scanLast 20 and no stations; "3, 1, 7" gives the stations 3, 1, 7
// in that order and a scan range of 0 to 0. A range that runs backwards and a station named twice
// are refused.
bool parseStations(const QString &text, BusdConfig &config)
{
    static const QRegularExpression scan(QStringLiteral("^scan\\s+([0-9]+)\\s*-\\s*([0-9]+)$"));
    const QRegularExpressionMatch match = scan.match(text);
    if (match.hasMatch()) {
        const auto first = wholeNumber(match.captured(1), modbus::MinAddress, modbus::MaxAddress);
        const auto last = wholeNumber(match.captured(2), modbus::MinAddress, modbus::MaxAddress);
        if (!first || !last || *first > *last)
            return false;
        config.scanFirst = *first;
        config.scanLast = *last;
        config.stations.clear();
        return true;
    }
    QList<int> stations;
    for (const QString &part : text.split(QLatin1Char(','))) {
        const auto station = wholeNumber(part.trimmed(), modbus::MinAddress, modbus::MaxAddress);
        if (!station || stations.contains(*station))
            return false;
        stations << *station;
    }
    config.stations = stations;
    config.scanFirst = config.scanLast = 0;
    return true;
}

bool parseDevice(const QString &text, BusdConfig &config)
{
    // The form of the device is not judged here. A NUL inside it would end the name early wherever
    // it is used as a C string.
    if (text.isEmpty() || text.contains(QLatin1Char('\0')))
        return false;
    config.device = text;
    return true;
}

bool parseEcho(const QString &text, BusdConfig &config)
{
    const QString word = text.toLower();
    if (word == QLatin1String("auto"))
        config.echo = LineEcho::Auto;
    else if (word == QLatin1String("on"))
        config.echo = LineEcho::On;
    else if (word == QLatin1String("off"))
        config.echo = LineEcho::Off;
    else
        return false;
    return true;
}

struct KeyRule {
    // Completes the message "... is not ...", so it has to read as a noun phrase.
    QString expected; // said when the value does not fit
    std::function<bool(const QString &, BusdConfig &)> apply;
};

// Builds the parser for a plain whole-number key: the member pointer says which field to set, and
// both limits are included. They are captured by value because the returned function outlives this
// call. A value out of range leaves the field untouched.
std::function<bool(const QString &, BusdConfig &)> number(int BusdConfig::*field, int lowest, int highest)
{
    return [=](const QString &text, BusdConfig &config) {
        const auto value = wholeNumber(text, lowest, highest);
        if (value)
            config.*field = *value;
        return value.has_value();
    };
}

const std::map<QString, KeyRule> &keyRules()
{
    // Built at the first call and kept. A key is known to the service exactly when it stands here,
    // so a new one needs its entry with both wording and parser.
    static const std::map<QString, KeyRule> rules = {
        {QStringLiteral("device"), {QStringLiteral("a serial device, tcp://HOST:PORT or modbus-tcp://HOST[:PORT]"), parseDevice}},
        {QStringLiteral("baud"), {QStringLiteral("a baud rate from 50 to 4000000"), number(&BusdConfig::baud, 50, 4000000)}},
        {QStringLiteral("echo"), {QStringLiteral("auto, on or off"), parseEcho}},
        {QStringLiteral("listen"), {QStringLiteral("an IP address and port, such as 127.0.0.1:1502 or [::1]:1502"), parseListen}},
        {QStringLiteral("stations"), {QStringLiteral("station addresses 1 to 249 separated by commas, each once, or scan A-B"), parseStations}},
        {QStringLiteral("poll-ms"), {QStringLiteral("0 (no polling) or 50 to 3600000 milliseconds"),
                                     [](const QString &text, BusdConfig &config) {
                                         const auto value = wholeNumber(text, 0, 3600000);
                                         // The allowed values have a gap, which number() cannot
                                         // express: 0 and 50 pass, 20 does not.
                                         if (!value || (*value > 0 && *value < 50))
                                             return false;
                                         config.pollMs = *value;
                                         return true;
                                     }}},
        {QStringLiteral("max-clients"), {QStringLiteral("1 to 1024"), number(&BusdConfig::maxClients, 1, 1024)}},
        {QStringLiteral("broadcast"), {QStringLiteral("yes or no"),
                                       [](const QString &text, BusdConfig &config) {
                                           const auto value = yesNo(text);
                                           if (value)
                                               config.broadcast = *value;
                                           return value.has_value();
                                       }}},
        {QStringLiteral("timeout-ms"), {QStringLiteral("10 to 60000 milliseconds"), number(&BusdConfig::timeoutMs, 10, 60000)}},
        {QStringLiteral("idle-timeout-s"), {QStringLiteral("0 (never) to 86400 seconds"), number(&BusdConfig::idleTimeoutS, 0, 86400)}},
    };
    return rules;
}

// A comment starts at '#' or ';' at the start of a line, or after white space.
QString withoutComment(const QString &line)
{
    // "baud = 9600 # slow" becomes "baud = 9600", while the '#' in "a#b" stays, having no white
    // space before it. There is no quoting, so a value cannot hold white space followed by '#' or
    // ';'.
    static const QRegularExpression comment(QStringLiteral("(^|\\s)[#;].*$"));
    QString text = line;
    text.remove(comment);
    return text.trimmed();
}

QString where(const QString &path, int line) { return QStringLiteral("%1:%2").arg(path).arg(line); }

} // namespace

ConfigResult parseBusdConfig(const QString &path, const QByteArray &text)
{
    static const QRegularExpression sectionForm(QStringLiteral("^\\[([^\\]]*)\\]$"));
    static const QRegularExpression keyForm(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    const auto fail = [](const QString &error) { return ConfigResult{std::nullopt, error}; };
    BusdConfig config;
    config.file = path;
    config.name = QFileInfo(path).completeBaseName();
    QString section;
    // Kept for the whole file, so a key repeated under a section opened a second time is still
    // caught. A key cannot contain '/', which keeps the joined names distinct: baud before any
    // section is "/baud".
    std::map<QString, int> seen; // "section/key" -> line
    bool deviceGiven = false;
    const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    for (int index = 0; index < lines.size(); ++index) {
        const int lineNumber = index + 1;
        const QString line = withoutComment(lines[index]);
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch sectionMatch = sectionForm.match(line);
        if (sectionMatch.hasMatch()) {
            section = sectionMatch.captured(1).trimmed();
            // An empty name is unknown too, so there is no way back out of a section: the
            // service's own keys must stand before the first one.
            if (!AutomationSections.contains(section))
                return fail(QStringLiteral("%1: [%2]: unknown section (known: [mqtt], [interlock])")
                                .arg(where(path, lineNumber), section));
            // Makes the entry even if no key follows, so a bare section header can be told from a
            // missing one.
            config.sections[section];
            continue;
        }
        // Only the first '=' divides, so a value may contain more of them. Without one, indexOf
        // gives -1 and left(-1) the whole line, which the test below refuses.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        const QString key = line.left(equals).trimmed();
        if (equals < 0 || !keyForm.match(key).hasMatch())
            return fail(QStringLiteral("%1: not a \"key = value\" line").arg(where(path, lineNumber)));
        const QString value = line.mid(equals + 1).trimmed();
        const QString seenKey = section + QLatin1Char('/') + key;
        if (seen.count(seenKey))
            return fail(QStringLiteral("%1: %2: given twice (first on line %3)")
                            .arg(where(path, lineNumber), key).arg(seen[seenKey]));
        seen[seenKey] = lineNumber;
        if (!section.isEmpty()) {
            // No rule is applied to the key or value here; the line number goes along so that a
            // later complaint can point to it.
            config.sections[section] << ConfigEntry{section, key, value, lineNumber};
            continue;
        }
        const auto rule = keyRules().find(key);
        if (rule == keyRules().end())
            return fail(QStringLiteral("%1: %2: unknown key").arg(where(path, lineNumber), key));
        if (!rule->second.apply(value, config))
            return fail(QStringLiteral("%1: %2: \"%3\" is not %4")
                            .arg(where(path, lineNumber), key, value, rule->second.expected));
        deviceGiven = deviceGiven || key == QLatin1String("device");
    }
    // The one key that must be given; the others keep the defaults of BusdConfig when absent.
    if (!deviceGiven)
        return fail(QStringLiteral("%1: device: missing (the line to serve)").arg(path));
    return {config, QString()};
}

ConfigResult readBusdConfig(const QString &path)
{
    // Cleared first, since a failed read that leaves errno at 0 is reported as not a regular file;
    // an old value would give a wrong reason.
    errno = 0;
    const std::optional<BoundedRead> read = readBoundedFile(path, ConfigBound);
    if (!read) {
        const QString why = errno != 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("not a regular file");
        return {std::nullopt, QStringLiteral("%1: cannot be read: %2").arg(path, why)};
    }
    // A file cut at the bound could still parse, with its last keys silently lost, so it is
    // refused whole.
    if (read->truncated)
        return {std::nullopt, QStringLiteral("%1: longer than %2 bytes: not a configuration").arg(path).arg(ConfigBound)};
    return parseBusdConfig(path, read->bytes);
}

std::optional<QString> instanceConfigPath(const QString &folder, const QString &name)
{
    // Anchored at the very end: a plain '$' would let a name through with a line end after it.
    static const QRegularExpression safeName(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]([A-Za-z0-9_.-]{0,62}[A-Za-z0-9_-])?")));
    // A name has 1 to 64 characters (1 + 62 + 1) and no '/', so the path stays directly in the
    // folder. It neither starts nor ends with a dot, and two dots in a row are refused: "a.b"
    // passes, "a..b" does not.
    if (!safeName.match(name).hasMatch() || name.contains(QStringLiteral("..")))
        return std::nullopt;
    return folder + QLatin1Char('/') + name + QStringLiteral(".conf");
}

} // namespace relay::busd
