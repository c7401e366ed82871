// The Ctrl key at start, read from a private X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "platform/system.h"
#include "testsupport.h"

using namespace testing_support;

TEST(Keyboard, CtrlKeyStateComesFromTheXServer)
{
    Xvfb x;
    if (!x.Ok() || !HaveProgram("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    std::string display = x.Display();
    const char* oldDisplay = std::getenv("DISPLAY");
    std::string saved = oldDisplay ? oldDisplay : "";
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");

    // A key pressed through XTEST stays down while the pressing client lives.
    auto hold = [&](const char* key) {
        Shell("(DISPLAY=" + display + " xdotool keydown " + key + " sleep 1.5 &) >/dev/null 2>&1 </dev/null");
    };
    auto waitFor = [](bool state) {
        for (int i = 0; i < 60; ++i) {
            if (IsControlKeyDown() == state) return true;
            usleep(50000);
        }
        return false;
    };
    EXPECT_FALSE(IsControlKeyDown());
    for (const char* key : {"Control_L", "Control_R"}) {
        hold(key);
        EXPECT_TRUE(waitFor(true)) << key;
        EXPECT_TRUE(waitFor(false)) << key;
    }
    // On a Wayland session the key is not queried.
    hold("Control_L");
    EXPECT_TRUE(waitFor(true));
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_FALSE(IsControlKeyDown());
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_TRUE(waitFor(false));
    // Without a display, not held.
    unsetenv("DISPLAY");
    EXPECT_FALSE(IsControlKeyDown());

    if (oldDisplay) setenv("DISPLAY", saved.c_str(), 1);
}
