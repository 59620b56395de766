#pragma once

#include <QSerialPort>
#include <QString>

namespace relay {

// Why the port component's last opening failed, or why the open port closed, as far as the
// system tells.
struct OpenFailure {
    enum class Kind {
        None, Permission, NoSuchDevice, InUse, Other, DeviceLost,
        StaleLock, // a dead program's lock file that cannot be removed
        BadLock,   // a lock file that cannot be read as one
        ClosedFolder, // a folder on the device's path may not be entered by this user
        // A network device's connection:
        HostNotFound, // the name did not resolve
        Refused,      // nothing listens at the port, or the gateway turned the connection away
        TimedOut,     // no answer to the connection within waitedMs
        Unreachable,  // any other cause the network gave
    };

    Kind kind = Kind::None;    // None: the last opening worked, or none was tried
    QString device;            // the path the component tried to open
    QString systemText;        // what the system said, as it said it
    QString deviceGroup;       // group owning the device, when known (for Permission)
    qint64 holderPid = 0;      // process holding the device's lock file; 0: unknown
    QString holderName;        // its program name, when known
    QString commPortsPath = {}; // the comm.ports file of this copy, for NoSuchDevice; empty: unknown
    QString vendorId = {};      // USB vendor id of the device, for Permission; empty: unknown
    QString lockPath = {};      // StaleLock and BadLock: the lock file
    QString lockProblem = {};   // StaleLock and BadLock: what is wrong with it
    int waitedMs = 0;           // for TimedOut: how long the connection was waited for
    QString closedFolder = {};  // ClosedFolder: the first folder of the path this user may not enter
};

// Tells apart what QSerialPort reports for a failed opening of device: a lock held by another
// program, a device opened exclusively elsewhere and a device the user may not open all come
// as PermissionError; the lock file and the device's access rights tell them apart.
OpenFailure describeOpenFailure(const QString &device, QSerialPort::SerialPortError error, const QString &errorText);
// The device the component opened: device may show "name → device" for a mapped name.
QString openedDevice(const OpenFailure &failure);

// The operator's explanation of a failed opening, in the interface's language: the first line says what
// happened to which device and what the system said; the second gives the remedy where one is
// known. Empty for Kind::None.
QString openFailureText(const OpenFailure &failure);
// The same in English, for the command-line programs.
QString openFailureTextEnglish(const OpenFailure &failure);
// For a program that reads its device from a configuration file (relay-busd): the English
// remedy for a device that does not exist then names that file's device = key, not the
// console's comm.ports. Called once, at the start.
void setDeviceConfigurationFile(const QString &file);

// The group root cannot be joined safely: such a device needs a udev rule, not a group.
bool ownedByRoot(const QString &group);
// How to be allowed to open device of group, in English: the group to join, or for a device of
// group root the udev rule to ask the administrator for.
QString permissionRemedyEnglish(const QString &device, const QString &group, const QString &vendorId);

} // namespace relay
