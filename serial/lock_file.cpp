#include "serial/lock_file.h"

#include "serial/bounded_file.h"

#include <QDir>
#include <QList>

namespace relay {
namespace {

// A lock file holds a few short lines; anything past this is not read.
constexpr qint64 kLockFileBound = 1024;
constexpr int kNameLimit = 64;

QByteArray readSmallFile(const QString &path)
{
    return readBoundedFile(path, kLockFileBound).value_or(BoundedRead{}).bytes;
}

// Only printable characters, and not many: the name ends up in a message box.
QString cleanName(const QByteArray &raw)
{
    QString name;
    for (const QChar c : QString::fromUtf8(raw.trimmed())) {
        if (!c.isPrint())
            break;
        name += c;
        if (name.size() >= kNameLimit)
            break;
    }
    return name;
}

// Serial programs name the lock after the device below /dev, with '/' made '_':
// /dev/ttyUSB0 is LCK..ttyUSB0 and /dev/pts/3 is LCK..pts_3.
QString lockFileName(const QString &devicePath)
{
    QString name = devicePath;
    const QString devFolder = QStringLiteral("/dev/");
    if (name.startsWith(devFolder))
        name.remove(0, devFolder.size());
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("LCK..") + name;
}

QStringList lockFolders()
{
    return {QStringLiteral("/var/lock"), QStringLiteral("/run/lock"), QStringLiteral("/etc/locks"),
            QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"), QDir::tempPath()};
}

} // namespace

std::optional<LockHolder> parseLockFile(const QByteArray &contents)
{
    const QList<QByteArray> lines = contents.split('\n');
    bool ok = false;
    const qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
    if (!ok || pid <= 0)
        return std::nullopt;
    return LockHolder{pid, cleanName(lines.value(1))};
}

std::optional<LockHolder> deviceLockHolder(const QString &devicePath)
{
    const QString fileName = lockFileName(devicePath);
    for (const QString &folder : lockFolders()) {
        std::optional<LockHolder> holder = parseLockFile(readSmallFile(QDir(folder).filePath(fileName)));
        if (!holder)
            continue;
        if (holder->name.isEmpty())
            holder->name = cleanName(readSmallFile(QStringLiteral("/proc/%1/comm").arg(holder->pid)));
        return holder;
    }
    return std::nullopt;
}

} // namespace relay
