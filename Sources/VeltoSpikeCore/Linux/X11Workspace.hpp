#pragma once

#include <vector>

#include "VeltoSpikeCore/ProcessProbe.hpp"

namespace velto::x11 {

// The running applications of an X11 desktop from the window manager's EWMH properties, one record
// per process in the order of their first window in _NET_CLIENT_LIST, not yet sorted for display.
// The active application is the owner of _NET_ACTIVE_WINDOW and also owns the menu bar; an
// application is hidden when all its windows carry _NET_WM_STATE_HIDDEN. `displayName` null means
// $DISPLAY. A display that cannot be reached gives an empty list.
std::vector<RunningApplicationSnapshot> runningApplications(const char* displayName);

}  // namespace velto::x11
