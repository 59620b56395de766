/*
 * Sends byte dumps and notes alike through line(), which drops them when quiet and otherwise
 * writes them to stdout in the local 8-bit encoding.
 */
#include "sim/line_log.h"

#include "common/frame_line.h"

#include <cstdio>

namespace relay::sim {

void LineLog::bytes(const char *tag, double time, const QByteArray &bytes) const
{
    note(tag, time, spacedHex(bytes));
}

void LineLog::note(const char *tag, double time, const QString &text) const
{
    line(frameLine(tag, time, text));
}

void LineLog::line(const QString &text) const
{
    if (m_quiet)
        return;
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace relay::sim
