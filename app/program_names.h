#pragma once

namespace relay {

// The names the program goes by: its application name (which Qt also gives the window as its
// X11 WM_CLASS), its version, and the desktop entry that launches it, so that a dock or task
// bar ties the window to its launcher and icon. Callable before and after the application
// object is made.
void setProgramNames();

} // namespace relay
