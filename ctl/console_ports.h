#pragma once

#include <QString>

namespace relay::ctl {

// The device that COMn opens for a console in relay-ctl's own folder: a portable copy reads
// the comm.ports beside it; an installed one the user's, else the system's (see
// config/config_locations.h). Without a line for the port, the console's default.
QString consoleDeviceForPort(int port);

} // namespace relay::ctl
