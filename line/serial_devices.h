#pragma once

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
    bool isUart = false;  // a UART of the machine (ttyS with a port behind it), not an adapter
    QString vendorId = {}; // USB vendor id, "0403"; empty when not a USB device

    // The name to record for it: the by-id name, which stays when it is plugged in elsewhere.
    QString lastingName() const { return byIdName.isEmpty() ? device : byIdName; }
};

// The environment variable that moves the folders discovery reads (/sys/class/tty and
// /dev/serial/by-id) and the devices it names under another root, for tests.
inline constexpr char DeviceRootVariable[] = "RELAY_DEVICE_ROOT";

// The serial devices under root ("" or "/" for the system's own): USB and ACM adapters with
// their by-id names, maker and product, and the UARTs that have a port behind them. Adapters
// come sorted by their lasting name, so that the order does not depend on plugging.
QList<SerialDevice> serialDevicesUnder(const QString &root);

// serialDevicesUnder the root that DeviceRootVariable names, else the system's.
QList<SerialDevice> systemSerialDevices();

// The same device, by any of its names: the paths resolve to one file.
bool sameDevice(const QString &a, const QString &b);

} // namespace relay
