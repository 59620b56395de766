#pragma once

#include "serial/config_locations.h"

#include <QList>
#include <QString>

namespace relay {

// A serial device the system has.
struct SerialDevice
{
    QString device;       // /dev/ttyUSB0
    QString byIdName;     // its /dev/serial/by-id/... name, empty when it has none
    QString manufacturer;
    QString product;
};

// Every serial device QSerialPortInfo finds, with its by-id name.
QList<SerialDevice> systemSerialDevices();

// The text of "--ports": COM1 to COM16 with the device each opens and whether it exists, then
// each of systemDevices with a line ready to paste into comm.ports. The lines of comm.ports that
// cannot be used go to standard error.
QString portListing(const ConfigLocations &locations, const QList<SerialDevice> &systemDevices);

} // namespace relay
