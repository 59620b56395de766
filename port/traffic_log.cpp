#include "port/traffic_log.h"

#include "common/frame_line.h"
#include "modbus/reply_check.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <climits>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relay {
namespace {

QString systemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Standard error as a file of its own, opened again so that making it non-blocking does not
// change the terminal or pipe the shell shares; a copy of it when that cannot be done (a socket).
int openStandardError()
{
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    return fd >= 0 ? fd : ::fcntl(2, F_DUPFD_CLOEXEC, 3);
}

void writeLine(int fd, const QString &text)
{
    const QByteArray bytes = QFile::encodeName(text) + '\n';
    [[maybe_unused]] const ssize_t ignored = ::write(fd, bytes.constData(), size_t(bytes.size()));
}

// A folder where someone else may put a link in the log's place: writable by its group or by
// everyone (/tmp), or owned by another user.
bool othersMayWriteIn(const QString &path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    struct stat status{};
    if (::stat(folder.constData(), &status) != 0)
        return false;
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (status.st_uid != ::getuid() && status.st_uid != 0);
}

// The log is created as the user's other files are (the umask decides), and in a folder
// others may write to it is never opened through a link.
int openLogFile(const QString &path)
{
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (othersMayWriteIn(path))
        flags |= O_NOFOLLOW;
    return ::open(QFile::encodeName(path).constData(), flags, 0666);
}

QString openErrorText(const QString &path, int error)
{
    if (error == ELOOP && othersMayWriteIn(path))
        return QStringLiteral("it is a symbolic link in a folder others may write to, %1").arg(QFileInfo(path).absolutePath());
    return systemText(error);
}

} // namespace

QString trafficLine(const QDateTime &when, const char *direction, const QByteArray &bytes)
{
    QString line = when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QLatin1Char(' ') + QLatin1String(direction);
    if (!bytes.isEmpty())
        line += QLatin1Char(' ') + spacedHex(bytes);
    if (std::strcmp(direction, "rx") == 0) {
        const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.constData());
        line += QStringLiteral(" (%1)").arg(QString::fromStdString(blockNote(data, std::size_t(bytes.size()))));
    }
    return line;
}

std::unique_ptr<TrafficLog> TrafficLog::open(const QString &path, QString &error, qint64 maxBytes)
{
    // A reader that goes away (a log piped into head) is an error of the write, not the end.
    std::signal(SIGPIPE, SIG_IGN);
    const bool standardError = path == QLatin1String("-");
    // Non-blocking, so that a named pipe nobody reads fails at once rather than holding up the
    // start, and a full pipe costs lines rather than freezing the window.
    const int fd = standardError ? openStandardError() : openLogFile(path);
    if (fd < 0) {
        error = openErrorText(path, errno);
        return nullptr;
    }
    struct stat status{};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    std::unique_ptr<TrafficLog> log(new TrafficLog(fd, standardError ? QString() : path, regular && !standardError, maxBytes));
    log->m_size = regular ? status.st_size : 0;
    return log;
}

TrafficLog::TrafficLog(int fd, const QString &path, bool regularFile, qint64 maxBytes)
    : m_fd(fd), m_path(path), m_regularFile(regularFile), m_maxBytes(maxBytes)
{
}

TrafficLog::~TrafficLog()
{
    flush();
    ::close(m_fd);
}

void TrafficLog::sent(const QByteArray &bytes) { write(trafficLine(QDateTime::currentDateTime(), "tx", bytes)); }

void TrafficLog::received(const QByteArray &bytes) { write(trafficLine(QDateTime::currentDateTime(), "rx", bytes)); }

void TrafficLog::write(const QString &line)
{
    if (m_readerGone) {
        lose(1, QString());
        return;
    }
    const QByteArray text = line.toUtf8() + '\n';
    if (m_queued + text.size() > QueueBytes) {
        flush();
        if (m_queued + text.size() > QueueBytes) {
            lose(1, QStringLiteral("it cannot keep up"));
            return;
        }
    }
    m_queue.push_back(text);
    m_queued += text.size();
    flush();
}

void TrafficLog::flush()
{
    while (!m_queue.empty() && writeHead()) {
    }
}

namespace {

// A pipe takes a line of up to PIPE_BUF bytes whole or not at all; a longer one is begun only
// when the pipe has room for all of it, so that a stop cannot leave half of it behind.
bool pipeHasRoomFor(int fd, qsizetype size)
{
    if (size <= PIPE_BUF)
        return true;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    int queued = 0;
    if (capacity <= 0 || ::ioctl(fd, FIONREAD, &queued) != 0)
        return true; // not a pipe
    return capacity - queued >= size;
}

} // namespace

// Writes the first queued line, or the rest of it; false when nothing more can go now.
bool TrafficLog::writeHead()
{
    const QByteArray &line = m_queue.front();
    if (m_headDone == 0)
        rotateIfFull(line.size());
    if (m_headDone == 0 && !m_regularFile && !pipeHasRoomFor(m_fd, line.size()))
        return false;
    const ssize_t n = ::write(m_fd, line.constData() + m_headDone, size_t(line.size() - m_headDone));
    const int error = errno;
    if (n > 0 && n == line.size() - m_headDone) {
        m_size += n;
        ++m_linesInFile;
        m_queued -= line.size();
        m_queue.pop_front();
        m_headDone = 0;
        return true;
    }
    if (n > 0 && !m_regularFile) {
        m_headDone += n; // the rest follows before any other line
        return false;
    }
    if (n > 0)
        [[maybe_unused]] const int cut = ::ftruncate(m_fd, m_size); // part of a line a filling disk took
    if (n < 0 && (error == EAGAIN || error == EINTR))
        return false;
    if (n < 0 && error == EPIPE) {
        m_readerGone = true;
        lose(qint64(m_queue.size()), QStringLiteral("its reader has gone"));
        m_queue.clear();
        m_queued = 0;
        m_headDone = 0;
        return false;
    }
    // A full disk or another failure: this line is lost; the next ones are tried afresh.
    m_queued -= line.size();
    m_queue.pop_front();
    m_headDone = 0;
    lose(1, n < 0 ? systemText(error) : systemText(ENOSPC));
    return !m_queue.empty();
}

void TrafficLog::lose(qint64 lines, const QString &why)
{
    m_lost += lines;
    if (m_lossTold || lines == 0)
        return;
    m_lossTold = true;
    const QString name = m_path.isEmpty() ? QStringLiteral("standard error") : m_path;
    tell(QStringLiteral("relay-console: lines of the traffic log %1 are being lost (%2); the console goes on, counting them")
             .arg(name, why.isEmpty() ? QStringLiteral("it cannot be written") : why));
}

void TrafficLog::tell(const QString &text)
{
    // A log on standard error is told through its own non-blocking descriptor: the plain one
    // would block on the very pipe that is full.
    writeLine(m_path.isEmpty() ? m_fd : 2, text);
    if (m_notice)
        m_notice(text);
}

void TrafficLog::rotateIfFull(qsizetype nextLine)
{
    if (!m_regularFile || m_maxBytes <= 0 || m_size == 0 || m_size + nextLine <= m_maxBytes)
        return;
    const QString older = m_path + QStringLiteral(".1");
    if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(older).constData()) != 0) {
        cutAtCap(QStringLiteral("it cannot become %1: %2").arg(older, systemText(errno)));
        return;
    }
    const int fd = openLogFile(m_path);
    if (fd < 0) {
        // Still writing to the renamed file, which is then the one kept below the cap.
        cutAtCap(QStringLiteral("a new %1 cannot be begun: %2").arg(m_path, openErrorText(m_path, errno)));
        return;
    }
    ::close(m_fd);
    m_fd = fd;
    m_size = 0;
    m_linesInFile = 0;
}

// The cap holds even when the file cannot be rotated: it is emptied and begun again, and its
// lines are counted as lost.
void TrafficLog::cutAtCap(const QString &why)
{
    if (::ftruncate(m_fd, 0) != 0)
        return;
    m_size = 0;
    if (!m_rotationTold) {
        m_rotationTold = true;
        tell(QStringLiteral("relay-console: the traffic log %1 reached its cap and %2; it is emptied at the cap "
                            "instead, its earlier lines lost")
                 .arg(m_path, why));
    }
    m_lost += m_linesInFile;
    m_linesInFile = 0;
}

std::optional<qint64> parseLogSize(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,12})([kKmMgG]?)$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const qint64 number = match.captured(1).toLongLong();
    const QString unit = match.captured(2).toUpper();
    const int shift = unit == QLatin1String("K") ? 10 : unit == QLatin1String("M") ? 20 : unit == QLatin1String("G") ? 30 : 0;
    if (number > (qint64(1) << (62 - shift)))
        return std::nullopt;
    return number << shift;
}

} // namespace relay
