/*
 * Gathers the system's serial devices and writes the report that sets them against comm.ports.
 * portListing() reads the file once, sends its warnings out, and turns the table into a list where
 * index 0 is COM1. That list feeds both halves of the report: the table of ports, and the search
 * for the port a device already has. The system's devices come in as an argument, so the report
 * can be built from a list made elsewhere.
 */
#include "serial/port_listing.h"

#include "protocol/device_name.h"
#include "serial/port_names.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QTextStream>

namespace relay {

namespace {

const char *const kByIdFolder = "/dev/serial/by-id";

// Follows links, so that a by-id name and the /dev/ttyUSB0 behind it compare equal. Qt gives an
// empty path for a file that does not exist; the path itself is kept then, or two different
// missing devices would seem the same.
QString canonical(const QString &path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

QString byIdNameOf(const QString &device)
{
    // QDir::System is needed because links to device nodes do not count as regular files. Sorting
    // by name makes the choice repeatable when several links lead to one device: the first in name
    // order wins.
    const QFileInfoList links = QDir(QLatin1String(kByIdFolder)).entryInfoList(QDir::System | QDir::Files, QDir::Name);
    for (const QFileInfo &link : links) {
        if (link.canonicalFilePath() == canonical(device))
            return link.absoluteFilePath();
    }
    return {};
}

// The port a device is on already, else the lowest port comm.ports leaves free and no
// earlier device was given.
int portFor(const SerialDevice &device, const QStringList &portDevices, const CommPortsTable &table, QList<int> &taken)
{
    for (int port = 1; port <= portDevices.size(); ++port) {
        if (canonical(portDevices[port - 1]) == canonical(device.device))
            return port;
    }
    // With COM1 and COM2 in the table and 3 already in taken, this gives 4. If no number is left
    // the result is 0, and portListing() leaves out the paste line.
    for (int port = 1; port <= HighestPortNumber; ++port) {
        if (!table.devices.contains(port) && !taken.contains(port)) {
            taken.append(port);
            return port;
        }
    }
    return 0;
}

void listPorts(QTextStream &out, const QString &source, const QStringList &devices)
{
    out << "Ports (" << source << "):\n";
    for (int port = 1; port <= devices.size(); ++port) {
        // Network names are tested first, since they are not paths and would show as missing.
        const QString state = isNetworkDeviceName(devices[port - 1].toStdString()) ? QStringLiteral("network")
                              : QFileInfo::exists(devices[port - 1])                ? QStringLiteral("present")
                                                                                    : QStringLiteral("missing");
        out << QStringLiteral("  COM%1").arg(port).leftJustified(8) << devices[port - 1].leftJustified(40) << ' ' << state << '\n';
    }
}

} // namespace

QList<SerialDevice> systemSerialDevices()
{
    QList<SerialDevice> devices;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        devices.append({info.systemLocation(), byIdNameOf(info.systemLocation()), info.manufacturer(), info.description()});
    return devices;
}

QString portListing(const ConfigLocations &locations, const QList<SerialDevice> &systemDevices)
{
    const CommPortsFile file = readCommPorts(locations);
    printWarnings(file);
    const QStringList devices = portDevices(file.table);
    QString text;
    QTextStream out(&text);
    const QString source = file.path.isEmpty()
        ? QStringLiteral("no comm.ports; looked for %1").arg(locations.commPortsPaths.join(QStringLiteral(", ")))
        : QStringLiteral("from %1").arg(file.path);
    listPorts(out, source, devices);

    out << "\nSerial devices on this system:\n";
    if (systemDevices.isEmpty())
        out << "  none found\n";
    // Kept across the loop, so two unlisted devices get different suggestions: with just COM1 in
    // the table, 2 and then 3.
    QList<int> taken;
    for (const SerialDevice &device : systemDevices) {
        out << "  " << device.device << '\n';
        if (!device.byIdName.isEmpty())
            out << "    by-id:   " << device.byIdName << '\n';
        if (!device.manufacturer.isEmpty())
            out << "    maker:   " << device.manufacturer << '\n';
        if (!device.product.isEmpty())
            out << "    product: " << device.product << '\n';
        const int port = portFor(device, devices, file.table, taken);
        if (port > 0) {
            // The by-id name is preferred because it follows the adapter, while ttyUSB numbers can
            // change with plugging order.
            const QString name = device.byIdName.isEmpty() ? device.device : device.byIdName;
            out << "    comm.ports line: COM" << port << '=' << name << '\n';
        }
    }
    return text;
}

} // namespace relay
