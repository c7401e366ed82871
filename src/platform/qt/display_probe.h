// Whether a display server answers, checked without Qt: Qt aborts the
// process when its platform cannot connect, so the message box asks first.
#pragma once

bool X11DisplayReachable();
// The Wayland compositor's socket accepts a connection.
bool WaylandSocketReachable();
