#pragma once

#include <QString>

#include <optional>

namespace relay {

// relay-busd leaves a note of the address it serves its line on, named after its process id, so
// that a program that finds the line's lock held by it can say where to go instead. The note's
// first line is the address ("modbus-tcp://HOST:PORT"), the second the device the service
// holds ("device=/dev/ttyUSB0").
inline constexpr char BusServiceProgram[] = "relay-busd";

// Where a service that is root and not started by systemd leaves its note.
inline constexpr char SystemNoteFolder[] = "/run/relay-busd";

// What decides where this process writes its note.
struct NoteFolderSources {
    QString runtimeDirectory; // $RUNTIME_DIRECTORY, systemd's (its first folder counts)
    QString override;         // $RELAY_BUSD_RUNTIME_DIR
    QString userRuntime;      // $XDG_RUNTIME_DIR
    bool root = false;        // the effective user is root
    QString systemFolder = QString::fromLatin1(SystemNoteFolder);
};

// The first that is set of: systemd's folder, the override, the system folder for root (a root
// shell's own runtime folder is no place the other users look), relay-busd in the user's
// runtime folder; empty when none is.
QString chooseNoteFolder(const NoteFolderSources &sources);
// chooseNoteFolder for this process's environment, the folder made when it is the user's or
// the system's own; empty when there is none or it cannot be made.
QString serviceNoteFolder();
// Writes the note of the address and the device into the folder; the note's path, or empty with error.
QString writeServiceNote(const QString &folder, const QString &address, const QString &device, QString &error);
// The address that the relay-busd of this process id serves the device on, as its note says:
// looked for in $RELAY_BUSD_RUNTIME_DIR, /run/relay-busd and $XDG_RUNTIME_DIR/relay-busd and
// their subfolders (one per instance), read with a bound, never through a link. A note counts
// only when the process's user wrote it and, with a device given, when it names that device
// (or another name of it); nothing when no such note is found.
std::optional<QString> servedAddress(qint64 pid, const QString &device = QString());
// What relay-ctl and the console say of a line that relay-busd holds.
QString servedByServiceText(qint64 pid, const std::optional<QString> &address);

} // namespace relay
