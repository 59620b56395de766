#pragma once

#include "serial/config_locations.h"

#include <QString>
#include <QStringList>

namespace relay {

// What the console's command line asks for. Everything but opening the window is done here,
// without a display and without touching a port.
struct CommandLineOutcome
{
    bool openWindow = false;
    int exitCode = 0;
    QString standardOutput;
    QString standardError;
};

constexpr int UsageErrorExitCode = 2;

// arguments as QCoreApplication::arguments() gives them, the program's name first. Qt's own
// window-system options (-platform, -style, ...) pass through to the window.
CommandLineOutcome handleCommandLine(const QStringList &arguments, const ConfigLocations &locations);

} // namespace relay
