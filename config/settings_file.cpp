#include "config/settings_file.h"

#include "common/bounded_file.h"
#include "common/log_categories.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits>
#include <unistd.h>

namespace relay {

namespace {

constexpr int StaleTemporaryAgeSeconds = 60;

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// Takes one field from text at pos and its terminator; a CR LF pair counts as one line end.
QByteArray takeField(const QByteArray &text, qsizetype &pos)
{
    const qsizetype start = pos;
    while (pos < text.size() && text[pos] != ',' && !isLineEnd(text[pos]))
        ++pos;
    const QByteArray field = text.mid(start, pos - start);
    if (pos < text.size()) {
        const bool carriageReturn = text[pos] == '\r';
        ++pos;
        if (carriageReturn && pos < text.size() && text[pos] == '\n')
            ++pos;
    }
    return field;
}

// The field's value when it is digits up to limit, else 0.
std::int32_t fieldValue(const QByteArray &field, std::int32_t limit)
{
    qsizetype i = 0;
    while (i < field.size() && field[i] == ' ')
        ++i;
    if (i == field.size())
        return 0;
    std::int64_t value = 0;
    for (; i < field.size(); ++i) {
        if (field[i] < '0' || field[i] > '9')
            return 0;
        value = value * 10 + (field[i] - '0');
        if (value > limit)
            return 0;
    }
    return std::int32_t(value);
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

// The pattern mkstemp gives: the file name, a dot and six letters or digits.
void removeStaleTemporaries(const QFileInfo &target)
{
    const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QRegularExpression::escape(target.fileName()) + QStringLiteral("\\.[A-Za-z0-9]{6}")));
    const QDateTime oldest = QDateTime::currentDateTimeUtc().addSecs(-StaleTemporaryAgeSeconds);
    const QFileInfoList entries = target.dir().entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        if (pattern.match(entry.fileName()).hasMatch() && entry.lastModified().toUTC() < oldest)
            QFile::remove(entry.filePath());
    }
}

// Writes and syncs a new temporary file beside the target; gives its path, or nothing when it
// could not be written (and then no file is left).
QString writeTemporary(const QString &target, const QByteArray &bytes)
{
    QByteArray name = QFile::encodeName(target) + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return {};
    // The new file keeps the old one's permissions; a first one is readable by all, as usual.
    struct stat old{};
    const mode_t mode = ::stat(QFile::encodeName(target).constData(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    const bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(name.constData());
        return {};
    }
    return QFile::decodeName(name);
}

// The file a comm.set that is a symbolic link (or a chain of them) leads to, so that saving
// replaces it and leaves the link; the path itself otherwise.
QString linkTarget(const QString &path)
{
    QString file = path;
    for (int hops = 0; hops < 40 && QFileInfo(file).isSymLink(); ++hops)
        file = QFileInfo(file).symLinkTarget();
    return file;
}

} // namespace

QString commSetPath(const QString &settingsFolder)
{
    return QDir(settingsFolder).filePath(QLatin1String(CommSetFileName));
}

CommSetting parseCommSet(const QByteArray &text)
{
    qsizetype pos = 0;
    CommSetting setting;
    setting.CommNum = std::int16_t(fieldValue(takeField(text, pos), std::numeric_limits<std::int16_t>::max()));
    setting.CommRate = fieldValue(takeField(text, pos), std::numeric_limits<std::int32_t>::max());
    return setting;
}

CommSetting readCommSet(const QString &path)
{
    const std::optional<BoundedRead> file = readBoundedFile(path, CommSetReadBound);
    if (!file) {
        qCDebug(lcConfig).noquote() << "no readable" << path << "- the defaults stand";
        return CommSetting{};
    }
    const CommSetting setting = parseCommSet(file->bytes);
    qCDebug(lcConfig).noquote() << "read" << path << "- port" << setting.CommNum << "rate" << setting.CommRate;
    return setting;
}

bool writeCommSet(const QString &path, std::int16_t CommNum, std::int32_t CommRate, QString *error)
{
    const auto failed = [&](const QString &file, int code) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(file, QString::fromLocal8Bit(std::strerror(code != 0 ? code : EIO)));
        return false;
    };
    if (path.isEmpty())
        return failed(QLatin1String(CommSetFileName), ENOENT);
    if (CommNum < 0 || CommRate < 0)
        return failed(path, EINVAL);
    const QString file = linkTarget(path);
    const QFileInfo target(file);
    removeStaleTemporaries(target);
    const QByteArray line = QByteArray::number(CommNum) + ',' + QByteArray::number(CommRate) + "\r\n";
    const QString temporary = writeTemporary(file, line);
    if (temporary.isEmpty())
        return failed(file, errno);
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(file).constData()) != 0) {
        const int code = errno;
        QFile::remove(temporary);
        return failed(file, code);
    }
    qCDebug(lcConfig).noquote() << "wrote" << file << "- port" << CommNum << "rate" << CommRate;
    // The file is replaced now; a folder that cannot be synced only leaves the rename less durable.
    if (!syncFolder(target.absolutePath()))
        qCWarning(lcConfig, "comm.set: cannot sync the folder %s: %s", qPrintable(target.absolutePath()), std::strerror(errno));
    return true;
}

} // namespace relay
