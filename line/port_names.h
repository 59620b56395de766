#pragma once

#include "config/config_locations.h"
#include "line/serial_devices.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

namespace relay {

// COM1 to COM16: the ports the window lists and comm.ports may name.
constexpr int HighestPortNumber = 16;
// Only this much of comm.ports is read; a line past it is reported and ignored.
constexpr qsizetype CommPortsReadBound = 64 * 1024;

struct CommPortsWarning
{
    int line = 0;  // from 1; 0 for the file as a whole
    QString text;  // what is wrong with it
};

// What comm.ports says: the device of each port it names, and the lines it could not use.
struct CommPortsTable
{
    QMap<int, QString> devices;
    QList<CommPortsWarning> warnings;
};

// Reads the text of comm.ports. One line per port, "COMn=/absolute/path", where the name may be
// in any case ("com3"), spaces may stand around "=" and the line, a "#" at the start of a line
// or after a space starts a comment, and lines may end in LF or CR LF. n is 1 to 16 without
// leading zeros. The path is taken literally: nothing in it is expanded, and only absolute
// paths without control characters count, so that the device never depends on the folder the
// program was started from. A network device may stand in the path's place: tcp://HOST:PORT
// or modbus-tcp://HOST[:PORT], as parseNetworkDevice reads them.
// The first line for a port counts. Every other line that is not blank or a comment gives a
// warning.
CommPortsTable parseCommPorts(const QByteArray &text);

struct CommPortsFile
{
    QString path; // the file read; empty when there is none
    CommPortsTable table;
};

// Reads the first regular file of locations.commPortsPaths, at most CommPortsReadBound bytes
// of it; a line cut by the bound is a warning too. A file that is there but cannot be read
// ends the search with a warning: the next file is not used in its place.
CommPortsFile readCommPorts(const ConfigLocations &locations);

// "PATH:LINE: text" for each warning, as standard error shows it.
QStringList warningLines(const CommPortsFile &file);

// Writes warningLines(file) to standard error, the first few of a long list.
void printWarnings(const CommPortsFile &file);

// The device of a port that comm.ports does not name: /dev/ttyS<n-1>.
QString defaultDevice(int port);

// The device that port n (COM1 to COM16 in the window) opens: the one comm.ports names, else
// defaultDevice(n). The file is read at every call, so an edit takes effect at the next
// opening, and the lines it cannot use are named on standard error each time. Gives an empty text for a port number below 1.
QString devicePathForPort(int port, const ConfigLocations &locations);

// The device of port n as devicePathForPort gives it, without the warnings.
QString portDevice(int port, const ConfigLocations &locations);

// The device of each port, COM1 first, as devicePathForPort gives them, without the warnings.
QStringList portDevices(const ConfigLocations &locations);
QStringList portDevices(const CommPortsTable &table);

// What one port COMn opens, and why.
struct PortEntry
{
    enum class Source {
        CommPorts, // a comm.ports line names it
        Uart,      // its default device is a UART of the machine
        Adapter,   // an adapter on a port that neither names, until a comm.ports line keeps it there
        Default,   // defaultDevice(n), nothing known behind it
    };
    Source source = Source::Default;
    QString device;          // the path the port opens
    bool found = false;      // the system has the device below
    SerialDevice system;     // the device behind it, when found
};

// The entries of COM1 to COM16. A comm.ports line wins; a port whose default device is a UART
// keeps it; each adapter that no line names takes the lowest port left, in the order of
// systemDevices (sorted by their lasting names), and opens by its by-id name.
QList<PortEntry> portEntries(const CommPortsTable &table, const QList<SerialDevice> &systemDevices);
// The same for the file of locations and the devices of the system, without the warnings.
QList<PortEntry> portEntries(const ConfigLocations &locations);

// Keeps port on device for the next starts: appends "COMn=device" to the first of
// locations.commPortsPaths, making its folder. A new file there starts as a copy of the file
// read until then, so that its other lines still hold. Does nothing when a line names the port
// already. False, with the reason in error, when the file cannot be written, or cannot be
// read whole (longer than CommPortsReadBound, or unreadable): its other lines would be lost.
bool recordPortDevice(const ConfigLocations &locations, int port, const QString &device, QString *error = nullptr);
// The same, but a line that names the port already is replaced in its place. A file that
// cannot be read whole is never rewritten (error says why).
bool setPortDevice(const ConfigLocations &locations, int port, const QString &device, QString *error = nullptr);

// The same for a portable copy in programFolder.
QString devicePathForPort(int port, const QString &programFolder);
QString commPortsPath(const QString &programFolder);

} // namespace relay
