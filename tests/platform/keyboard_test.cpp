// The Ctrl key at start, read from a private X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <X11/Xlib.h>

#include "platform/system.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
// Waits up to ten seconds for the key state the program reads to become state.
bool WaitFor(bool state)
{
    for (int i = 0; i < 200; ++i) {
        if (IsControlKeyDown() == state) return true;
        usleep(50000);
    }
    return false;
}

// Presses or releases a key through XTEST.
int Key(const std::string& display, const char* action, const char* key)
{
    return Shell("DISPLAY=" + display + " xdotool " + action + " " + key).exitCode;
}
}  // namespace

TEST(Keyboard, CtrlKeyStateComesFromTheXServer)
{
    Xvfb x;
    if (!x.Ok() || !HaveProgram("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    std::string display = x.Display();
    // A client that stays connected, as on a desktop: without one the server
    // resets whenever the last client leaves, releasing every key.
    Display* keepAlive = XOpenDisplay(display.c_str());
    ASSERT_NE(keepAlive, nullptr);
    const char* oldDisplay = std::getenv("DISPLAY");
    std::string saved = oldDisplay ? oldDisplay : "";
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");

    EXPECT_FALSE(IsControlKeyDown());
    for (const char* key : {"Control_L", "Control_R"}) {
        ASSERT_EQ(Key(display, "keydown", key), 0);
        EXPECT_TRUE(WaitFor(true)) << key;
        // On a Wayland session the key is not queried.
        setenv("WAYLAND_DISPLAY", "wayland-0", 1);
        EXPECT_FALSE(IsControlKeyDown()) << key;
        unsetenv("WAYLAND_DISPLAY");
        ASSERT_EQ(Key(display, "keyup", key), 0);
        EXPECT_TRUE(WaitFor(false)) << key;
    }
    // Other keys do not count.
    ASSERT_EQ(Key(display, "keydown", "Shift_L"), 0);
    EXPECT_FALSE(IsControlKeyDown());
    ASSERT_EQ(Key(display, "keyup", "Shift_L"), 0);
    // A display that does not answer, or none: not held.
    setenv("DISPLAY", ":65000", 1);
    EXPECT_FALSE(IsControlKeyDown());
    unsetenv("DISPLAY");
    EXPECT_FALSE(IsControlKeyDown());

    XCloseDisplay(keepAlive);
    if (oldDisplay) setenv("DISPLAY", saved.c_str(), 1);
}
