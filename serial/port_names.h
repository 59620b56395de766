#pragma once

#include <QString>

namespace relay {

// The file beside the program that names the device of each port on POSIX systems.
QString commPortsPath(const QString &programFolder);

// The device that port n (COM1 to COM16 in the window) opens. On Windows it is the system's
// own "COMn". Elsewhere it is the path on the line "COMn=/absolute/path" of comm.ports, or
// /dev/ttyS<n-1> when the file has no such line. The file is read at every call, so an edit
// takes effect at the next opening. Gives an empty text for a port number below 1.
QString devicePathForPort(int port, const QString &programFolder);

} // namespace relay
