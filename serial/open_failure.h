#pragma once

#include <QString>

namespace relay {

// Why the port component's last opening failed, as far as the system tells.
struct OpenFailure {
    enum class Kind {
        None, Permission, NoSuchDevice, InUse, Other,
        StaleLock, // a dead program's lock file that cannot be removed
        BadLock,   // a lock file that cannot be read as one
    };

    Kind kind = Kind::None;    // None: the last opening worked, or none was tried
    QString device;            // the path the component tried to open
    QString systemText;        // what the system said, as it said it
    QString deviceGroup;       // group owning the device, when known (for Permission)
    qint64 holderPid = 0;      // process holding the device's lock file; 0: unknown
    QString holderName;        // its program name, when known
    QString lockPath;          // StaleLock and BadLock: the lock file
    QString lockProblem;       // StaleLock and BadLock: what is wrong with it
};

// The operator's explanation of a failed opening, in Chinese: the device, what the system
// said, and the remedy where one is known. Empty for Kind::None.
QString openFailureText(const OpenFailure &failure);

} // namespace relay
