/*
 * Decides where settings live: beside the program when it runs from a writable folder outside the
 * install prefix, otherwise in the user's configuration folder with a system-wide ports file
 * listed second. forProgramFolder makes that choice through isInstalledFolder, which gets
 * writability as an argument and so can be tried without a real read-only folder.
 */
#include "serial/config_locations.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace relay {

namespace {

const char *const kFolderName = "relay-console";
const char *const kCommSet = "comm.set";
const char *const kCommPorts = "comm.ports";

QString cleanAbsolute(const QString &path)
{
    // Works on the path text alone: "." and ".." are folded, symbolic links are not resolved.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

ConfigLocations ConfigLocations::portableIn(const QString &programFolder)
{
    return {programFolder, {QDir(programFolder).filePath(QLatin1String(kCommPorts))}, true};
}

ConfigLocations ConfigLocations::installed(const QString &userFolder, const QString &systemCommPorts)
{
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
    // Settings could not be saved beside a program in a read-only folder, so it counts as
    // installed wherever it lies.
    if (!writable)
        return true;
    const QString folder = cleanAbsolute(programFolder);
    const QString prefix = cleanAbsolute(installPrefix);
    // The slash keeps the match to whole folder names: with prefix /usr, /usr/bin is inside but
    // /usr2/bin is not. A prefix of / already ends in one.
    return folder == prefix || folder.startsWith(prefix.endsWith(QLatin1Char('/')) ? prefix : prefix + QLatin1Char('/'));
}

QString ConfigLocations::commSetPath() const
{
    return QDir(settingsFolder).filePath(QLatin1String(kCommSet));
}

QString userConfigFolder()
{
    // Named explicitly rather than through the application name, so that every program of the
    // project finds the console's folder.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QLatin1String(kFolderName));
}

QString systemCommPortsPath()
{
    return QDir(QStringLiteral(RELAY_SYSCONF_DIR)).filePath(QLatin1String(kFolderName) + QLatin1Char('/') + QLatin1String(kCommPorts));
}

} // namespace relay
