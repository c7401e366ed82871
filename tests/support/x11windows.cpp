/*
 * Finds the viewable top-level windows carrying a given UTF-8 title and asks a window to close as
 * a window manager would.
 */
#include "x11windows.h"

#include <X11/Xatom.h>

namespace testing_support {

namespace {
std::string WindowTitle(Display* d, Window w)
{
    // Reads _NET_WM_NAME as UTF8_STRING, at most 1024 32-bit units; a window without it gives an
    // empty title.
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}
}  // namespace

std::vector<Window> ViewableWindowsTitled(Display* d, const std::string& title)
{
    std::vector<Window> found;
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    // Only direct children of the root window are searched, and only mapped, viewable ones count.
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable &&
            WindowTitle(d, children[i]) == title)
            found.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return found;
}

void RequestClose(Display* d, Window w)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // XFlush sends the WM_DELETE_WINDOW message at once rather than leaving it in Xlib's output
    // buffer.
    XSendEvent(d, w, False, NoEventMask, &event);
    XFlush(d);
}

}  // namespace testing_support
