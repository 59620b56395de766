#include "serial/port_names.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <optional>

namespace relay {

namespace {

// The path is taken literally: nothing in it is expanded, and only absolute paths count, so
// that the device never depends on the folder the program was started from.
std::optional<QString> mappedDevice(int port, const QString &portsFile)
{
    QFile file(portsFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    static const QRegularExpression mapping(QStringLiteral("^COM([1-9][0-9]*)=(/.*)$"));
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QRegularExpressionMatch match = mapping.match(line);
        if (match.hasMatch() && match.captured(1) == QString::number(port))
            return match.captured(2);
    }
    return std::nullopt;
}

} // namespace

QString commPortsPath(const QString &programFolder)
{
    return QDir(programFolder).filePath(QStringLiteral("comm.ports"));
}

QString devicePathForPort(int port, const QString &programFolder)
{
    if (port < 1)
        return {};
#ifdef Q_OS_WIN
    Q_UNUSED(programFolder);
    return QStringLiteral("COM%1").arg(port);
#else
    return mappedDevice(port, commPortsPath(programFolder))
        .value_or(QStringLiteral("/dev/ttyS%1").arg(port - 1));
#endif
}

} // namespace relay
