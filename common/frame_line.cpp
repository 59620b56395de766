/*
 * Makes the parts of a printed line event: a steady time stamp, bytes as hex, and the tagged line.
 */
#include "common/frame_line.h"

#include <chrono>

namespace relay {

double monotonicSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString spacedHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QString frameLine(const char *tag, double seconds, const QString &text)
{
    // The text goes in last, so a %1 inside it stays as it is.
    return QStringLiteral("%1 %2 %3").arg(QLatin1String(tag)).arg(seconds, 0, 'f', 6).arg(text);
}

} // namespace relay
