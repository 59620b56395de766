/*
 * Builds a plain-text report of the numbered ports and the system's serial devices, with this
 * user's access to each. The comm.ports table and the caller's device list are merged into one
 * list of entries, which fills the port table and is then searched for the port each device ended
 * up on. Access is worked out in one function; the table shortens its answer, while the device
 * section prints the full remedy. Text is returned, but warnings about comm.ports go to stderr.
 */
#include "line/port_listing.h"

#include "modbus/network_device.h"
#include "line/open_failure.h"
#include "line/port_names.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <unistd.h>

namespace relay {

namespace {

QString deviceAccessBriefly(const QString &device);

QString sourceNote(PortEntry::Source source)
{
    switch (source) {
    case PortEntry::Source::Adapter:
        return QStringLiteral(" (adapter; kept on this port once saved in the window, or by its comm.ports line below)");
    case PortEntry::Source::Uart:
        return QStringLiteral(" (UART)");
    case PortEntry::Source::CommPorts:
    case PortEntry::Source::Default:
        break;
    }
    return {};
}

void listPorts(QTextStream &out, const QString &source, const QList<PortEntry> &entries)
{
    out << "Ports (" << source << "):\n";
    // A port's number is its position in entries plus one, so the list must stay complete and in
    // port order.
    for (int port = 1; port <= entries.size(); ++port) {
        const PortEntry &entry = entries[port - 1];
        out << QStringLiteral("  COM%1").arg(port).leftJustified(8) << entry.device.leftJustified(40) << ' '
            << deviceAccessBriefly(entry.device) << sourceNote(entry.source) << '\n';
    }
}

// The port a device is on, from the entries.
int portOf(const SerialDevice &device, const QList<PortEntry> &entries)
{
    // Entries with no system device found are skipped, as their system field was not filled in.
    // The lowest matching port wins; 0 means the device is on no port.
    for (int port = 1; port <= entries.size(); ++port) {
        if (entries[port - 1].found && entries[port - 1].system.device == device.device)
            return port;
    }
    return 0;
}

} // namespace

QString deviceAccess(const QString &device, const QString &vendorId)
{
    // Must come before the file checks: a network name is no path and would be reported as
    // missing.
    if (isNetworkDeviceName(device.toStdString()))
        return QStringLiteral("network");
    const QFileInfo file(device);
    // exists() follows symbolic links, so a by-id link whose target is gone counts as missing.
    if (!file.exists())
        return QStringLiteral("missing");
    if (::access(QFile::encodeName(device).constData(), R_OK | W_OK) == 0)
        return QStringLiteral("present");
    // The canonical path makes the remedy name the device node itself, not a link to it.
    return QStringLiteral("present, no access: ") + permissionRemedyEnglish(file.canonicalFilePath(), file.group(), vendorId);
}

namespace {

// The same in a few words, for the table of ports.
QString deviceAccessBriefly(const QString &device)
{
    // Depends on the words "no access" in deviceAccess's answer; rewording them there would let
    // the long remedy into the table.
    const QString access = deviceAccess(device);
    if (!access.contains(QLatin1String("no access")))
        return access;
    const QString group = QFileInfo(device).group();
    return ownedByRoot(group) ? QStringLiteral("present, no access: group root, needs a udev rule (see below)")
                              : QStringLiteral("present, no access: join group %1 (see below)").arg(group);
}

} // namespace

QString portListing(const ConfigLocations &locations, const QList<SerialDevice> &systemDevices)
{
    const CommPortsFile file = readCommPorts(locations);
    printWarnings(file);
    const QList<PortEntry> entries = portEntries(file.table, systemDevices);
    QString text;
    QTextStream out(&text);
    const QString source = file.path.isEmpty()
        ? QStringLiteral("no comm.ports; looked for %1").arg(locations.commPortsPaths.join(QStringLiteral(", ")))
        : QStringLiteral("from %1").arg(file.path);
    listPorts(out, source, entries);

    out << "\nSerial devices on this system:\n";
    if (systemDevices.isEmpty())
        out << "  none found\n";
    for (const SerialDevice &device : systemDevices) {
        out << "  " << device.device << '\n';
        if (!device.byIdName.isEmpty())
            out << "    by-id:   " << device.byIdName << '\n';
        if (!device.manufacturer.isEmpty())
            out << "    maker:   " << device.manufacturer << '\n';
        if (!device.product.isEmpty())
            out << "    product: " << device.product << '\n';
        out << "    access:  " << deviceAccess(device.device, device.vendorId) << '\n';
        // Port 0 is false, so a device on no port gets no line. An adapter on the third entry is
        // offered as COM3= and its lasting name.
        if (const int port = portOf(device, entries))
            out << "    comm.ports line: COM" << port << '=' << device.lastingName() << '\n';
    }
    return text;
}

} // namespace relay
