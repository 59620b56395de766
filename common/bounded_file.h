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

enum class LinkHandling { Follow, Refuse };

// Reads the start of a settings file without ever blocking or reading without limit: the file
// is opened non-blocking, and anything but a regular file (a FIFO, a device, a folder, a socket)
// counts as missing, as does a file that cannot be opened (errno then says why). Symbolic links
// are followed unless links is Refuse, when a link counts as missing too.
std::optional<BoundedRead> readBoundedFile(const QString &path, qsizetype bound,
                                           LinkHandling links = LinkHandling::Follow);

// True when path names a regular file (after following links); never blocks.
bool isRegularFile(const QString &path);

} // namespace relay
