#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace relay {

// The process that holds a device's lock file, as serial programs write it in /var/lock:
// "LCK..ttyUSB0" holding the PID, alone ("%10d\n"), followed by the program and user on the
// same line ("4242 minicom root"), or with the program and host on the next lines (Qt's form).
struct LockHolder {
    qint64 pid = 0;
    // The program: once checked against the running process (see checkDeviceLock), the name
    // the system gives it, or the file's when the two agree; empty when neither names it or
    // the process could not be looked at.
    QString name;
    // What the lock file names, when that is not the running program or could not be checked.
    QString claimedName = {};
};

// Reads the PID and program name from a lock file's contents, the name as the file gives it;
// nothing when the file does not start with a positive decimal number.
std::optional<LockHolder> parseLockFile(const QByteArray &contents);

// What stands in the way of opening a device, as its lock file tells.
struct LockCheck {
    enum class Kind {
        Free,       // no lock file, or a dead program's one that was removed (staleRemoved)
        Held,       // a running program holds it
        Stale,      // left by a program that no longer runs, and it cannot be removed
        Unreadable, // not a regular file, too long, no PID in it, or it cannot be read
    };
    Kind kind = Kind::Free;
    QString path;        // the lock file; empty for Free without one
    LockHolder holder;   // Held and Stale, and Free after a stale lock was removed
    QString reason;      // Stale and Unreadable: why, in the system's words where it gave them
    bool staleRemoved = false;
};

// The folder tests put their locks in instead of the system's: the environment variable
// RELAY_LOCK_DIR. Empty when it is not set.
QString testLockFolder();

// Looks for the lock file of the device at this path (resolved already: one device, one lock)
// in the folders serial programs use. The file is read only when lstat says it is a regular
// file, at most a bound, never blocking, without following a link. A dead program's lock is
// removed. The name the file gives is taken only when the running process is that program
// (its /proc/PID/comm): anyone may write a lock file. Never blocks.
LockCheck checkDeviceLock(const QString &devicePath);

// The holder of a lock of a running program; checks without removing anything.
std::optional<LockHolder> deviceLockHolder(const QString &devicePath);

// The operator's explanation of a lock that stops the opening, in English, for the
// command-line programs; empty for Free. A note on a removed stale lock for Free.
QString lockCheckText(const QString &devicePath, const LockCheck &check);

// The lock the port library takes once the device is open is removed however the program
// ends short of SIGKILL: by exit() (as the window system's lost connection calls it), by
// abort() and by a crash, as well as by closing the port. Remember the device once it is
// open, forget it once it is closed.
void rememberOpenDevice(const QString &devicePath);
void forgetOpenDevice(const QString &devicePath);

} // namespace relay
