/*
 * Formats sent and received blocks as text lines and appends them to a stdio stream.
 * TrafficLog::open() is the way to get a log, as the constructor is private; sent() and received()
 * stamp the current time and pass through write(), which flushes after each line. m_owned records
 * whether the destructor closes the stream.
 */
#include "serial/traffic_log.h"

#include "protocol/reply_check.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>

namespace relay {

QString trafficLine(const QDateTime &when, const char *direction, const QByteArray &bytes)
{
    QString line = when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QLatin1Char(' ') + QLatin1String(direction);
    if (!bytes.isEmpty())
        line += QLatin1Char(' ') + QString::fromLatin1(bytes.toHex(' ').toUpper());
    // Compares the text, not the pointer; a direction other than "rx" gets no note.
    if (std::strcmp(direction, "rx") == 0) {
        const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.constData());
        line += QStringLiteral(" (%1)").arg(QString::fromStdString(blockNote(data, std::size_t(bytes.size()))));
    }
    return line;
}

std::unique_ptr<TrafficLog> TrafficLog::open(const QString &path, QString &error)
{
    // Standard error belongs to the whole process, so it is marked as not owned and stays open
    // afterwards.
    if (path == QLatin1String("-"))
        return std::unique_ptr<TrafficLog>(new TrafficLog(stderr, false));
    // Non-blocking, so that a named pipe nobody reads fails at once rather than holding up the
    // start, and a full pipe costs lines rather than freezing the window.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    std::FILE *stream = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (!stream) {
        // errno is read before close(), which could overwrite it. It comes from open() or, when fd
        // is valid, from fdopen().
        error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<TrafficLog>(new TrafficLog(stream, true));
}

TrafficLog::~TrafficLog()
{
    if (m_owned)
        std::fclose(m_stream);
}

void TrafficLog::sent(const QByteArray &bytes) { write(trafficLine(QDateTime::currentDateTime(), "tx", bytes)); }

void TrafficLog::received(const QByteArray &bytes) { write(trafficLine(QDateTime::currentDateTime(), "rx", bytes)); }

void TrafficLog::write(const QString &line)
{
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, std::size_t(text.size()), m_stream);
    std::fflush(m_stream);
}

} // namespace relay
