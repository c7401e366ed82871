// The program started without an argument on a private X server: its window
// appears centred with its caption and fixed size, and closing it the way a
// window manager does writes the settings file beside the program.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "testsupport.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace testing_support;

namespace {

std::string WindowName(Display* dpy, Window w) {
    char* name = nullptr;
    std::string result;
    if (XFetchName(dpy, w, &name) && name != nullptr)
        result = name;
    if (name != nullptr)
        XFree(name);
    return result;
}

Window FindWindowNamed(Display* dpy, Window top, const std::string& wanted) {
    if (WindowName(dpy, top) == wanted)
        return top;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(dpy, top, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && found == 0; ++i)
            found = FindWindowNamed(dpy, children[i], wanted);
        if (children != nullptr)
            XFree(children);
    }
    return found;
}

}  // namespace

TEST(DialogMode, ProgramShowsTheDialogAndSavesWhenTheWindowManagerClosesIt) {
    if (!HaveProgram("Xvfb"))
        GTEST_SKIP() << "Xvfb (xvfb) is missing";
    Xvfb server;
    ASSERT_TRUE(server.Ok());
    TempDir dir;
    const std::string exe = CopyExecutable(MINIARO_EXE, dir.Path());

    auto run = std::async(std::launch::async, [&] {
        return testing_support::Run({exe},
                   {"DISPLAY=" + server.Display(), "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb",
                    "XDG_DATA_HOME=" + (dir / "data"), "XDG_CONFIG_HOME=" + (dir / "config")},
                   60);
    });

    Display* dpy = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(dpy, nullptr);
    Window window = 0;
    for (int i = 0; i < 200 && window == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        window = FindWindowNamed(dpy, DefaultRootWindow(dpy), "Miniaro - Options");
        if (window != 0) {
            XWindowAttributes attrs{};
            if (!XGetWindowAttributes(dpy, window, &attrs) || attrs.map_state != IsViewable)
                window = 0;  // not shown yet
        }
    }
    ASSERT_NE(window, 0u) << "no window \"Miniaro - Options\"";

    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(dpy, window, &attrs));
    EXPECT_EQ(attrs.width, 330);
    EXPECT_EQ(attrs.height, 431);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    EXPECT_NEAR(x, (DisplayWidth(dpy, DefaultScreen(dpy)) - 330) / 2, 1);
    EXPECT_NEAR(y, (DisplayHeight(dpy, DefaultScreen(dpy)) - 431) / 2, 1);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(dpy, window, &hints, &supplied));
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(hints.min_width, hints.max_width);
    EXPECT_EQ(hints.min_height, hints.max_height);
    EXPECT_FALSE(FileExists(dir / "miniaro.ini"));

    // What the close button does through a window manager.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &ev);
    XFlush(dpy);

    RunResult r = run.get();
    XCloseDisplay(dpy);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string ini = ReadFileText(dir / "miniaro.ini");
    EXPECT_NE(ini.find("[Options]"), std::string::npos) << ini;
    for (const char* key : {"Identity=_th", "Wide=180", "Sizing=0", "Prefix=0", "FixedSize=0", "TYPE=0", "Clip=0",
                            "Quality=80", "PNGComp=6", "Filter=6", "Folder=", "Sharpen=1"})
        EXPECT_NE(ini.find(key), std::string::npos) << key << " in\n" << ini;
}
