#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace relay {

// The port number and baud rate kept in comm.set.
struct CommSetting
{
    std::int16_t CommNum = 0;
    std::int32_t CommRate = 0;
};

// comm.set holds one short line; only this much of any file is read.
constexpr qsizetype CommSetReadBound = 4096;

inline constexpr char CommSetFileName[] = "comm.set";

// comm.set in the folder.
QString commSetPath(const QString &settingsFolder);

// The first two fields of the text. A field ends at a comma or a line end (CR, LF or CR LF);
// spaces before it are skipped; then it must be decimal digits, up to 32767 for the port and up
// to 2147483647 for the baud rate (38400 and above fit), and anything else (a sign, a fraction, a
// trailing space, text, nothing) gives 0.
CommSetting parseCommSet(const QByteArray &text);

// parseCommSet of the file's first CommSetReadBound bytes. A missing or unreadable file, or
// anything but a regular file, gives 0 and 0 at once, without blocking.
CommSetting readCommSet(const QString &path);

// Replaces the file with the one line "CommNum,CommRate" and CR LF, atomically and durably: a
// temporary file "comm.set.XXXXXX" in the same folder is written, synced, renamed over the old
// one, and the folder is synced; true once the rename has replaced the file (a folder that cannot
// be synced then is only warned about: the new file is in place). A failed save leaves the old
// file as it was and no temporary file. Temporary files of that pattern older than a minute, left by
// a save that was killed, are removed. False when the file cannot be written, or for a
// negative value, which the format (digits only) cannot hold; error then names the file and
// gives the system's reason. A comm.set that is a symbolic link stays one: the file it leads
// to is replaced, atomically, in its own folder.
bool writeCommSet(const QString &path, std::int16_t CommNum, std::int32_t CommRate, QString *error = nullptr);

} // namespace relay
