/*
 * Turns a port number into the device to open, and rewrites the comm.ports line that decides it.
 * The first configuration file that exists is parsed line by line into a table, with a warning for
 * each unusable line. That table is then merged with the system's serial devices: a comm.ports
 * line wins over a UART, a UART over an adapter, and what remains keeps its default path. Lookups
 * read the file afresh, so a change takes effect at the next call. Writing goes to the first
 * configured path, whichever file was read.
 */
#include "line/port_names.h"

#include "modbus/network_device.h"
#include "common/bounded_file.h"
#include "common/log_categories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace relay {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// The line without its comment: from a '#' at its start or after a space or tab.
QByteArray withoutComment(const QByteArray &line)
{
    // A '#' inside a name is kept: "COM1=/dev/a#b" stays whole, while "COM1=/dev/a #b" loses its
    // end.
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || isSpace(line[i - 1])))
            return line.left(i);
    }
    return line;
}

// The line as a warning quotes it: long ones cut short.
QString shown(const QByteArray &line)
{
    constexpr qsizetype Longest = 60;
    // A UTF-8 character takes at most four bytes, so 240 bytes are enough for 60 characters, and a
    // character split by the cut lies beyond those shown.
    const QString text = QString::fromUtf8(line.left(Longest * 4)).trimmed();
    return text.size() > Longest ? text.left(Longest) + QStringLiteral("...") : text;
}

// Adds one port to the table, or one warning, or nothing for a blank or comment line. The checks
// come before the duplicate test, so a rejected line does not occupy its port: after
// "COM3=ttyUSB0", a later "COM3=/dev/ttyUSB0" still counts.
void parseLine(const QByteArray &rawLine, int lineNumber, CommPortsTable &table)
{
    const QByteArray line = withoutComment(rawLine).trimmed();
    if (line.isEmpty())
        return;
    auto warn = [&](const QString &why) { table.warnings.append({lineNumber, why}); };
    static const QRegularExpression form(QStringLiteral("^COM([0-9]+)[ \\t]*=[ \\t]*(.*)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    // Matched on Latin-1 so that every byte stays one character; the path is decoded after.
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(line));
    if (!match.hasMatch()) {
        warn(QStringLiteral("ignored \"%1\": expected COMn=/absolute/path").arg(shown(line)));
        return;
    }
    const QString digits = match.captured(1);
    // Port 0 stands for an unusable number and fails the range check below. "COM03" and "COM100"
    // both end there; the length test also keeps long digit strings away from toInt.
    const int port = digits.startsWith(QLatin1Char('0')) || digits.size() > 2 ? 0 : digits.toInt();
    if (port < 1 || port > HighestPortNumber) {
        warn(QStringLiteral("ignored \"%1\": the ports are COM1 to COM%2").arg(shown(line)).arg(HighestPortNumber));
        return;
    }
    // Gives back the file's original bytes, undoing the Latin-1 step above.
    const QByteArray device = match.captured(2).toLatin1();
    if (isNetworkDeviceName(device.toStdString())) {
        const ParsedNetworkDevice network = parseNetworkDevice(device.toStdString());
        if (!network.device) {
            warn(QStringLiteral("ignored \"%1\": %2").arg(shown(line), QString::fromStdString(network.error)));
            return;
        }
    } else if (!device.startsWith('/')) {
        warn(QStringLiteral("ignored \"%1\": the device must be an absolute path, tcp://HOST:PORT or "
                            "modbus-tcp://HOST[:PORT]").arg(shown(line)));
        return;
    }
    // A NUL would cut the name short and open another device.
    if (std::any_of(device.begin(), device.end(), [](char c) { return uchar(c) < 0x20 || c == 0x7f; })) {
        warn(QStringLiteral("ignored \"%1\": the device name holds a control character").arg(shown(line)));
        return;
    }
    // The first usable line for a port wins. setPortDevice relies on this when it looks for the
    // line to replace.
    if (table.devices.contains(port)) {
        warn(QStringLiteral("ignored \"%1\": COM%2 is named on an earlier line").arg(shown(line)).arg(port));
        return;
    }
    table.devices.insert(port, QFile::decodeName(device));
}

} // namespace

CommPortsTable parseCommPorts(const QByteArray &text)
{
    CommPortsTable table;
    int lineNumber = 0;
    for (QByteArray line : text.split('\n')) {
        // Blank and comment lines count too, so that warnings carry the line number an editor
        // shows.
        ++lineNumber;
        if (line.endsWith('\r'))
            line.chop(1);
        parseLine(line, lineNumber, table);
    }
    return table;
}

CommPortsFile readCommPorts(const ConfigLocations &locations)
{
    // Files are not merged: the first one that can be read supplies the whole table. A result with
    // an empty path means that none was found.
    for (const QString &path : locations.commPortsPaths) {
        // Cleared first, since a value left by an earlier call would be taken for the cause of
        // this failure. It is copied right after the read, before other calls can change it.
        errno = 0;
        const std::optional<BoundedRead> read = readBoundedFile(path, CommPortsReadBound);
        const int error = errno;
        if (!read && error != 0 && error != ENOENT && error != ENOTDIR) {
            // A file that is there but cannot be read is said, and the next one is not taken in
            // its place: it would map the ports to other devices than the user's file does.
            CommPortsFile file{path, {}};
            file.table.warnings.append({0, QStringLiteral("cannot be read (%1); no other comm.ports is used in its place, "
                                                          "so every port opens its default device")
                                               .arg(QString::fromLocal8Bit(std::strerror(error)))});
            return file;
        }
        if (!read)
            continue;
        QByteArray text = read->bytes;
        // The last line may be cut in the middle and would name a wrong device, so the text ends
        // at the last newline. With no newline at all, lastIndexOf gives -1 and nothing is kept.
        if (read->truncated)
            text.truncate(text.lastIndexOf('\n') + 1);
        CommPortsFile file{path, parseCommPorts(text)};
        qCDebug(lcConfig).noquote() << "read" << path << "-" << file.table.devices.size() << "ports named";
        if (read->truncated) {
            const int firstIgnored = int(text.count('\n')) + 1;
            file.table.warnings.append({firstIgnored, QStringLiteral("ignored from this line on: only the first %1 KiB "
                                                                     "of the file are read").arg(CommPortsReadBound / 1024)});
        }
        return file;
    }
    qCDebug(lcConfig) << "no comm.ports in" << locations.commPortsPaths;
    return {};
}

QStringList warningLines(const CommPortsFile &file)
{
    QStringList lines;
    for (const CommPortsWarning &warning : file.table.warnings)
        lines.append(warning.line == 0 ? QStringLiteral("%1: %2").arg(file.path, warning.text)
                                       : QStringLiteral("%1:%2: %3").arg(file.path).arg(warning.line).arg(warning.text));
    return lines;
}

void printWarnings(const CommPortsFile &file)
{
    // A file of junk would otherwise flood the terminal at every opening.
    constexpr qsizetype MostShown = 10;
    const QStringList lines = warningLines(file);
    for (qsizetype i = 0; i < std::min(lines.size(), MostShown); ++i)
        std::fprintf(stderr, "%s\n", qPrintable(lines[i]));
    // With 13 warnings, ten are printed and this line reports 3 more.
    if (lines.size() > MostShown)
        std::fprintf(stderr, "%s: %lld more lines ignored\n", qPrintable(file.path), static_cast<long long>(lines.size() - MostShown));
}

// System names count from 0: port 1 is /dev/ttyS0. The port is not checked here, so callers must
// rule out numbers below 1.
QString defaultDevice(int port)
{
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
}

namespace {

// Looks at the table alone; UARTs and adapters are left to portEntries.
QString deviceIn(const CommPortsTable &table, int port)
{
    return table.devices.value(port, defaultDevice(port));
}

} // namespace

namespace {

// Compares file names without their folders. Port 2 matches a UART named ttyS1, and a port whose
// ttyS device the system does not list as a UART is left free for an adapter.
bool isDefaultUart(const SerialDevice &device, int port)
{
    return device.isUart && QFileInfo(device.device).fileName() == QFileInfo(defaultDevice(port)).fileName();
}

// Returns a pointer into devices, valid only while that list lives unchanged, or null when no
// system device has this path. The by-id name is tried as well, as a comm.ports line may use
// either.
const SerialDevice *deviceNamed(const QList<SerialDevice> &devices, const QString &path)
{
    for (const SerialDevice &device : devices) {
        if (sameDevice(path, device.device) || (!device.byIdName.isEmpty() && sameDevice(path, device.byIdName)))
            return &device;
    }
    return nullptr;
}

// When device is null, system keeps its default content, so readers must check found first.
void setFound(PortEntry &entry, const SerialDevice *device)
{
    entry.found = device != nullptr;
    if (device)
        entry.system = *device;
}

// Ports that neither comm.ports nor a UART holds, each given the next adapter that no line names.
void placeAdapters(QList<PortEntry> &entries, const QList<SerialDevice> &devices)
{
    // Shared by successive calls of the lambda, which is what stops one adapter from being given
    // to two ports.
    auto next = devices.begin();
    auto nextAdapter = [&]() -> const SerialDevice * {
        for (; next != devices.end(); ++next) {
            // found is tested because an entry whose named device is absent has no system device
            // to compare.
            const bool named = std::any_of(entries.begin(), entries.end(), [&](const PortEntry &entry) {
                return entry.source == PortEntry::Source::CommPorts && entry.found && entry.system.device == next->device;
            });
            // Hands out the current adapter and steps past it. If COM1 is a UART and COM2 is named
            // for adapter A, then with adapters A and B the search skips A and COM3 gets B.
            if (!next->isUart && !named)
                return &*next++;
        }
        return nullptr;
    };
    for (PortEntry &entry : entries) {
        if (entry.source != PortEntry::Source::Default)
            continue;
        const SerialDevice *adapter = nextAdapter();
        // No adapters are left, so the remaining ports keep their default paths.
        if (!adapter)
            return;
        entry.source = PortEntry::Source::Adapter;
        entry.device = adapter->lastingName();
        setFound(entry, adapter);
    }
}

} // namespace

QList<PortEntry> portEntries(const CommPortsTable &table, const QList<SerialDevice> &systemDevices)
{
    QList<PortEntry> entries;
    for (int port = 1; port <= HighestPortNumber; ++port) {
        PortEntry entry;
        // Already the right path for a port that comm.ports names, and the fallback for one that
        // nothing claims.
        entry.device = deviceIn(table, port);
#ifndef Q_OS_WIN
        if (table.devices.contains(port)) {
            entry.source = PortEntry::Source::CommPorts;
            setFound(entry, deviceNamed(systemDevices, entry.device));
        } else if (const auto uart = std::find_if(systemDevices.begin(), systemDevices.end(),
                                                  [port](const SerialDevice &d) { return isDefaultUart(d, port); });
                   uart != systemDevices.end()) {
            entry.source = PortEntry::Source::Uart;
            entry.device = uart->device;
            setFound(entry, &*uart);
        }
#endif
        entries.append(entry);
    }
#ifndef Q_OS_WIN
    // Has to wait until every port has its entry: a comm.ports line for a high port may name an
    // adapter that a lower free port would otherwise take.
    placeAdapters(entries, systemDevices);
#endif
    return entries;
}

// Drops the file's warnings; callers that want them shown read the file themselves and call
// printWarnings.
QList<PortEntry> portEntries(const ConfigLocations &locations)
{
    return portEntries(readCommPorts(locations).table, systemSerialDevices());
}

namespace {

// A port comm.ports names opens that device whatever the system holds, so the system's serial
// devices (a walk through sysfs) are looked at only for the others.
QString deviceOfEntry(const CommPortsTable &table, int port)
{
    if (table.devices.contains(port))
        return deviceIn(table, port);
    // The whole list is built for one port, because the adapter it gets depends on what the other
    // ports hold. The port must be within 1 to HighestPortNumber, or at() is out of range.
    return portEntries(table, systemSerialDevices()).at(port - 1).device;
}

} // namespace

QString devicePathForPort(int port, const ConfigLocations &locations)
{
    // Ports above the highest skip comm.ports and get the default path; with 16 ports, port 17
    // gives /dev/ttyS16. A number below 1 gives an empty string.
    if (port < 1 || port > HighestPortNumber)
        return port < 1 ? QString() : defaultDevice(port);
    const CommPortsFile file = readCommPorts(locations);
    printWarnings(file);
    return deviceOfEntry(file.table, port);
}

// Unlike devicePathForPort, prints no warnings and gives an empty string for a port above the
// highest as well.
QString portDevice(int port, const ConfigLocations &locations)
{
    if (port < 1 || port > HighestPortNumber)
        return QString();
    return deviceOfEntry(readCommPorts(locations).table, port);
}

QStringList portDevices(const ConfigLocations &locations)
{
    QStringList devices;
    for (const PortEntry &entry : portEntries(locations))
        devices.append(entry.device);
    return devices;
}

// Shows what the table and the defaults say, without asking the system, so an adapter placed on a
// free port does not appear here.
QStringList portDevices(const CommPortsTable &table)
{
    QStringList devices;
    for (int port = 1; port <= HighestPortNumber; ++port)
        devices.append(deviceIn(table, port));
    return devices;
}

namespace {

// The whole text of the file that counts now, to be written again with one line changed. A
// file that cannot be read, or is longer than is read, is not rewritten: its other lines
// would be lost.
bool currentCommPortsText(const CommPortsFile &current, QByteArray &text, QString *error)
{
    // No file yet is a success: text stays as the caller passed it, and a new file is started.
    if (current.path.isEmpty())
        return true;
    // Read again because CommPortsFile holds the parsed table, not the comments and unusable lines
    // that must survive the rewrite.
    const std::optional<BoundedRead> read = readBoundedFile(current.path, CommPortsReadBound);
    if (!read || read->truncated) {
        if (error)
            *error = read ? QStringLiteral("%1 is longer than %2 KiB and is not rewritten")
                                .arg(current.path).arg(CommPortsReadBound / 1024)
                          : QStringLiteral("%1 cannot be read").arg(current.path);
        return false;
    }
    text = read->bytes;
    return true;
}

bool writeCommPortsText(const ConfigLocations &locations, const QByteArray &text, QString *error)
{
    // The first path is the one readCommPorts tries first, so the new file counts from then on. If
    // the text came from a later path, that file stays as it was and its lines are carried over.
    // The list of paths must not be empty.
    const QString path = locations.commPortsPaths.constFirst();
    QSaveFile file(path);
    // QSaveFile replaces the old file only at commit(), so a failed or short write leaves the
    // previous comm.ports in place.
    const bool written = QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly)
                         && file.write(text) == text.size() && file.commit();
    if (!written && error)
        *error = file.errorString();
    return written;
}

QByteArray portLine(int port, const QString &device)
{
    return QStringLiteral("COM%1=%2").arg(port).arg(device).toUtf8();
}

} // namespace

bool recordPortDevice(const ConfigLocations &locations, int port, const QString &device, QString *error)
{
    const CommPortsFile current = readCommPorts(locations);
    // An existing line is never changed here, and keeping it counts as success; setPortDevice is
    // the one that replaces.
    if (current.table.devices.contains(port))
        return true;
    // The file read so far, the user's own or the system's, so that its other lines still hold.
    QByteArray text;
    if (!currentCommPortsText(current, text, error))
        return false;
    // Without this, a last line lacking its newline would run into the new one, as in
    // "COM1=/dev/aCOM2=/dev/b".
    if (!text.isEmpty() && !text.endsWith('\n'))
        text.append('\n');
    text.append(portLine(port, device) + '\n');
    return writeCommPortsText(locations, text, error);
}

bool setPortDevice(const ConfigLocations &locations, int port, const QString &device, QString *error)
{
    const CommPortsFile current = readCommPorts(locations);
    QByteArray text;
    if (!currentCommPortsText(current, text, error))
        return false;
    QList<QByteArray> lines = text.split('\n');
    // Each line is parsed on its own, so comments and unusable lines do not match, and the first
    // hit is the line that readCommPorts obeys. The whole line is replaced, including a comment at
    // its end.
    const auto naming = std::find_if(lines.begin(), lines.end(), [port](const QByteArray &line) {
        return parseCommPorts(line).devices.contains(port);
    });
    // Nothing names the port yet, so a line is appended; recordPortDevice reads the file again for
    // that.
    if (naming == lines.end())
        return recordPortDevice(locations, port, device, error);
    *naming = portLine(port, device) + (naming->endsWith('\r') ? "\r" : "");
    // Joining at the same '\n' used for splitting leaves the other lines byte for byte as they
    // were, including a missing newline at the end.
    return writeCommPortsText(locations, lines.join('\n'), error);
}

QString devicePathForPort(int port, const QString &programFolder)
{
    return devicePathForPort(port, ConfigLocations::portableIn(programFolder));
}

// This is also the path that recordPortDevice and setPortDevice write to for the same locations.
QString commPortsPath(const QString &programFolder)
{
    return ConfigLocations::portableIn(programFolder).commPortsPaths.constFirst();
}

} // namespace relay
