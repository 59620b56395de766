#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdio>
#include <memory>

namespace relay {

// One line of the traffic record: local date and time to the millisecond, the direction and the
// bytes; a received block also says whether its CRC holds and names an exception reply:
// "2026-12-31 09:18:28.123 rx 01 83 02 C0 F1 (CRC ok, exception 02 illegal data address)".
QString trafficLine(const QDateTime &when, const char *direction, const QByteArray &bytes);

// Appends the traffic record to a file, or to standard error for the name "-". Each line is
// written and flushed as it happens, so a crash or a kill loses at most the line being written.
class TrafficLog
{
public:
    // Nothing, with the reason in error, when the file cannot be opened for appending.
    static std::unique_ptr<TrafficLog> open(const QString &path, QString &error);
    ~TrafficLog();
    TrafficLog(const TrafficLog &) = delete;
    TrafficLog &operator=(const TrafficLog &) = delete;

    void sent(const QByteArray &bytes);
    void received(const QByteArray &bytes);

private:
    TrafficLog(std::FILE *stream, bool owned) : m_stream(stream), m_owned(owned) {}
    void write(const QString &line);

    std::FILE *m_stream;
    bool m_owned;
};

} // namespace relay
