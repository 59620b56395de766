#include "config/config_locations.h"

#include "config/settings_file.h"

#include <QDir>
#include <QFileInfo>

namespace relay {

namespace {

const char *const kFolderName = "relay-console";
const char *const kCommPorts = "comm.ports";

QString cleanAbsolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

ConfigLocations ConfigLocations::portableIn(const QString &programFolder)
{
    return {programFolder, {QDir(programFolder).filePath(QLatin1String(kCommPorts))}, true};
}

ConfigLocations ConfigLocations::installed(const QString &userFolder, const QString &systemCommPorts)
{
    if (userFolder.isEmpty())
        return {QString(), {systemCommPorts}, false};
    return {userFolder, {QDir(userFolder).filePath(QLatin1String(kCommPorts)), systemCommPorts}, false};
}

ConfigLocations ConfigLocations::forProgramFolder(const QString &programFolder)
{
    const bool writable = QFileInfo(programFolder).isWritable();
    if (isInstalledFolder(programFolder, QStringLiteral(RELAY_INSTALL_PREFIX), writable))
        return installed(userConfigFolder(), systemCommPortsPath());
    return portableIn(programFolder);
}

bool ConfigLocations::isInstalledFolder(const QString &programFolder, const QString &installPrefix, bool writable)
{
    if (!writable)
        return true;
    const QString folder = cleanAbsolute(programFolder);
    const QString prefix = cleanAbsolute(installPrefix);
    return folder == prefix || folder.startsWith(prefix.endsWith(QLatin1Char('/')) ? prefix : prefix + QLatin1Char('/'));
}

QString ConfigLocations::commSetPath() const
{
    if (settingsFolder.isEmpty())
        return QString();
    return relay::commSetPath(settingsFolder);
}

QString userConfigFolder()
{
    // By the XDG rules: XDG_CONFIG_HOME when it is an absolute path (a relative one is to be
    // ignored), else ~/.config; without a home there is no folder at all, rather than one
    // relative to wherever the program was started or at the root. Named explicitly rather than
    // through the application name, so that every program of the project finds the folder.
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    QString base;
    if (QDir::isAbsolutePath(configHome)) {
        base = configHome;
    } else {
        const QString home = qEnvironmentVariable("HOME");
        if (!QDir::isAbsolutePath(home))
            return QString();
        base = QDir(home).filePath(QStringLiteral(".config"));
    }
    return QDir::cleanPath(QDir(base).filePath(QLatin1String(kFolderName)));
}

QString systemCommPortsPath()
{
    return QDir(QStringLiteral(RELAY_SYSCONF_DIR)).filePath(QLatin1String(kFolderName) + QLatin1Char('/') + QLatin1String(kCommPorts));
}

} // namespace relay
