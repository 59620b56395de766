#include "sim/line_log.h"

#include <cstdio>

namespace relay::sim {

void LineLog::bytes(const char *tag, double time, const QByteArray &bytes) const
{
    note(tag, time, QString::fromLatin1(bytes.toHex(' ').toUpper()));
}

void LineLog::note(const char *tag, double time, const QString &text) const
{
    line(QStringLiteral("%1 %2 %3").arg(QLatin1String(tag)).arg(time, 0, 'f', 6).arg(text));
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
