#pragma once

// Reading the console's traffic record back in tests.

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

inline QStringList trafficRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The line without its "2026-12-31 09:08:07.005 " stamp; a line without one is marked, so it fails.
inline QString withoutTimeStamp(const QString &line)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
    const QRegularExpressionMatch match = stamp.match(line);
    return match.hasMatch() ? line.mid(match.capturedLength()) : QStringLiteral("no time stamp: ") + line;
}

inline QStringList withoutTimeStamps(const QStringList &lines)
{
    QStringList bare;
    for (const QString &line : lines)
        bare << withoutTimeStamp(line);
    return bare;
}
