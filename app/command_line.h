#pragma once

#include "app/interface_language.h"
#include "config/config_locations.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace relay {

// What the console's command line asks for. Everything but opening the window is done here,
// without a display and without touching a port.
struct CommandLineOutcome
{
    bool openWindow = false;
    int exitCode = 0;
    QString standardOutput;
    QString standardError;
    std::optional<Language> language; // --lang; without it the user's locale decides
};

// arguments as QCoreApplication::arguments() gives them, the program's name first. Qt's own
// window-system options (-platform, -style, ...) pass through to the window.
CommandLineOutcome handleCommandLine(const QStringList &arguments, const ConfigLocations &locations);

// Why the window cannot open, told before the window system is asked (whose failure is an
// abort with a misleading hint): the X11 platform without DISPLAY, Wayland without a
// compositor's socket, or neither set when no platform is chosen. Empty when a display may be
// there, or when the chosen platform needs none (offscreen, vnc, ...).
QString missingDisplay(const QStringList &arguments, const QProcessEnvironment &environment);
QString missingDisplay(int argc, char *argv[]);

} // namespace relay
