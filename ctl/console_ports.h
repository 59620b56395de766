#pragma once

#include <QString>

namespace relay::ctl {

// The folder whose comm.ports the console reads: the program's own folder when a comm.ports is
// there (a portable copy, relay-ctl beside relay-console), else relay-console in the user's
// configuration folder ($XDG_CONFIG_HOME, ~/.config) when it has
// one, else /etc/relay-console. This is the one place relay-ctl decides it.
QString consoleCommPortsFolder();

// The device that COMn opens for the console.
QString consoleDeviceForPort(int port);

} // namespace relay::ctl
