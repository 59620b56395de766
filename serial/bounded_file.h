#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace relay {

struct BoundedRead
{
    QByteArray bytes;       // at most the bound
    bool truncated = false; // the file holds more than the bound
};

// Reads the start of a settings file without ever blocking or reading without limit: the file
// is opened non-blocking, and anything but a regular file (a FIFO, a device, a folder, a socket)
// counts as missing, as does a file that cannot be opened. Symbolic links are followed.
std::optional<BoundedRead> readBoundedFile(const QString &path, qsizetype bound);

} // namespace relay
