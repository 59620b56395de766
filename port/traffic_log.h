#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace relay {

// One line of the traffic record: local date and time to the millisecond, the direction and the
// bytes; a received block also says whether its CRC holds and names an exception reply:
// "2026-12-31 09:18:28.123 rx 01 83 02 C0 F1 (CRC ok, exception 02 illegal data address)".
QString trafficLine(const QDateTime &when, const char *direction, const QByteArray &bytes);

// Appends the traffic record to a file, or to standard error for the name "-", without ever
// holding up the console: nothing is written that would block (a full pipe, a reader that
// stopped), lines that cannot go yet wait in a small queue, and when that is full or the file
// cannot take them (a full disk, a reader gone) they are dropped and counted. Only whole lines
// reach the file. A regular file is kept below a size: past it, the file becomes FILE.1 (an
// older FILE.1 goes) and a new FILE is begun; when that cannot be done, FILE is emptied
// instead, once said. In a folder others may write to, FILE is never opened through a link.
class TrafficLog
{
public:
    static constexpr qint64 DefaultMaxBytes = 10 * 1024 * 1024;
    static constexpr qsizetype QueueBytes = 256 * 1024;

    // Nothing, with the reason in error, when the file cannot be opened for appending.
    // maxBytes 0: no cap.
    static std::unique_ptr<TrafficLog> open(const QString &path, QString &error, qint64 maxBytes = DefaultMaxBytes);
    ~TrafficLog();
    TrafficLog(const TrafficLog &) = delete;
    TrafficLog &operator=(const TrafficLog &) = delete;

    void sent(const QByteArray &bytes);
    void received(const QByteArray &bytes);

    // Hands on what waits in the queue, as far as the file takes it now.
    void flush();
    bool pending() const { return !m_queue.empty(); }

    // Lines dropped so far.
    qint64 lostLines() const { return m_lost; }
    // At the first lost line, and at the first rotation that fails, the loss is told on
    // standard error, and to this too.
    void setLossNotice(std::function<void(const QString &)> notice) { m_notice = std::move(notice); }

private:
    TrafficLog(int fd, const QString &path, bool regularFile, qint64 maxBytes);
    void write(const QString &line);
    bool writeHead();
    void lose(qint64 lines, const QString &why);
    void rotateIfFull(qsizetype nextLine);
    void cutAtCap(const QString &why);
    void tell(const QString &text);

    int m_fd;
    QString m_path;
    bool m_regularFile;
    qint64 m_maxBytes;
    qint64 m_size = 0;         // of a regular file, as written
    std::deque<QByteArray> m_queue;
    qsizetype m_queued = 0;    // bytes in the queue
    qsizetype m_headDone = 0;  // bytes of the first queued line already written (a pipe)
    qint64 m_lost = 0;
    qint64 m_linesInFile = 0;  // written by this program to the file in use
    bool m_lossTold = false;
    bool m_rotationTold = false;
    bool m_readerGone = false;
    std::function<void(const QString &)> m_notice;
};

// The text of --log-max: a number of bytes, with k, M or G (either case) for 1024, 1024² and 1024³; 0 for no
// cap. Nothing when the text is none of these.
std::optional<qint64> parseLogSize(const QString &text);

} // namespace relay
