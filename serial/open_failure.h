#pragma once

#include <QString>

namespace relay {

// Why the port component's last opening failed, as far as the system tells.
struct OpenFailure {
    enum class Kind {
        None, Permission, NoSuchDevice, InUse, Other,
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
    int waitedMs = 0;          // for TimedOut: how long the connection was waited for
};

// The operator's explanation of a failed opening, in Chinese: the device, what the system
// said, and the remedy where one is known. Empty for Kind::None.
QString openFailureText(const OpenFailure &failure);

} // namespace relay
