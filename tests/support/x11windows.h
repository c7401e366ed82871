// Finding and closing the windows a program under test shows on a private X
// server. Include this header last: Xlib's macros (None, Bool, Status) clash
// with other headers.
#pragma once

#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace testing_support {

// The viewable top-level windows whose title (_NET_WM_NAME) is the given one.
std::vector<Window> ViewableWindowsTitled(Display* d, const std::string& title);

// What a window manager's close button does: WM_DELETE_WINDOW to the window.
void RequestClose(Display* d, Window w);

}  // namespace testing_support
