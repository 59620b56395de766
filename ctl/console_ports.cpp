#include "ctl/console_ports.h"

#include "serial/port_names.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace relay::ctl {

QString consoleCommPortsFolder()
{
    const QStringList candidates{
        QCoreApplication::applicationDirPath(),
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)).filePath(QStringLiteral("relay-console")),
    };
    for (const QString &folder : candidates) {
        if (QFileInfo::exists(commPortsPath(folder)))
            return folder;
    }
    return QStringLiteral("/etc/relay-console");
}

QString consoleDeviceForPort(int port)
{
    return devicePathForPort(port, consoleCommPortsFolder());
}

} // namespace relay::ctl
