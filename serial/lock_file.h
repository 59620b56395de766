#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace relay {

// The process that holds a device's lock file, as serial programs write it in /var/lock:
// "LCK..ttyUSB0" holding the PID (Qt's lock files add the program's name on the next line).
struct LockHolder {
    qint64 pid = 0;
    QString name; // empty when neither the file nor the system names it
};

// Reads the PID and program name from a lock file's contents; nothing when the first line
// is not a positive number.
std::optional<LockHolder> parseLockFile(const QByteArray &contents);

// The holder of the lock file of the device at this path, looked for where serial programs
// put their locks. The name comes from the file, else from the running process.
std::optional<LockHolder> deviceLockHolder(const QString &devicePath);

} // namespace relay
