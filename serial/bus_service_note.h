#pragma once

#include <QString>

#include <optional>

namespace relay {

// relay-busd leaves a note of the address it serves its line on, named after its process id, so
// that a program that finds the line's lock held by it can say where to go instead.
inline constexpr char BusServiceProgram[] = "relay-busd";

// Where this process writes its note: the first folder of $RUNTIME_DIRECTORY (systemd's),
// $RELAY_BUSD_RUNTIME_DIR, or relay-busd in $XDG_RUNTIME_DIR (a service started by hand); empty
// when none is set.
QString serviceNoteFolder();
// Writes "modbus-tcp://HOST:PORT" into the folder; the note's path, or empty with error.
QString writeServiceNote(const QString &folder, const QString &address, QString &error);
// The address that the relay-busd of this process id serves, as its note says: looked for in
// $RELAY_BUSD_RUNTIME_DIR, /run/relay-busd and $XDG_RUNTIME_DIR/relay-busd and their subfolders
// (one per instance), read with a bound, never through a link; nothing when no sound note is found.
std::optional<QString> servedAddress(qint64 pid);
// What relay-ctl and the console say of a line that relay-busd holds.
QString servedByServiceText(qint64 pid, const std::optional<QString> &address);

} // namespace relay
