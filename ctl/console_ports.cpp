/*
 * Resolves a COM number to a device path, with the configuration looked up from the running
 * program's folder.
 */
#include "ctl/console_ports.h"

#include "config/config_locations.h"
#include "line/port_names.h"

#include <QCoreApplication>

namespace relay::ctl {

QString consoleDeviceForPort(int port)
{
    return devicePathForPort(port, ConfigLocations::forProgramFolder(QCoreApplication::applicationDirPath()));
}

} // namespace relay::ctl
