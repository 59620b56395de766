#pragma once

#include <QString>

#include <cstdint>

namespace relay {

// The port number and baud rate kept in comm.set.
struct CommSetting
{
    std::int16_t CommNum = 0;
    std::int16_t CommRate = 0;
};

QString commSetPath(const QString &programFolder);

// Reads the first two fields of the file. A field ends at a comma or a line end; spaces
// before it are skipped; then it must be decimal digits up to 32767, and anything else
// (a sign, a fraction, a trailing space, text, nothing) gives 0. A missing or unreadable
// file gives 0 and 0.
CommSetting readCommSet(const QString &path);

// Replaces the file with the one line "CommNum,CommRate" and CR LF, atomically: a temporary
// file in the same folder is renamed over the old one, so a failed save leaves the old file
// as it was. False when the file cannot be written, or for a negative value, which the
// format (digits only) cannot hold.
bool writeCommSet(const QString &path, std::int16_t CommNum, std::int16_t CommRate);

} // namespace relay
