#pragma once

#include <QByteArray>
#include <QString>

namespace relay::sim {

// One line per event on stdout, flushed at once so that a reader sees it as it happens:
// "rx 12.345678 01 03 00 01 00 04 15 C9". Times are monotonic seconds (CLOCK_MONOTONIC).
class LineLog
{
public:
    explicit LineLog(bool quiet) : m_quiet(quiet) {}

    void bytes(const char *tag, double time, const QByteArray &bytes) const;
    void note(const char *tag, double time, const QString &text) const;
    void line(const QString &text) const;

private:
    bool m_quiet;
};

} // namespace relay::sim
