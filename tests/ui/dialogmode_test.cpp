// The program started without an argument on a private X server: its window
// appears centred with its caption and fixed size, and closing it the way a
// window manager does writes the settings file into the user's configuration
// folder (none is beside the program).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <signal.h>

#include "testsupport.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include "x11windows.h"

using namespace testing_support;

// The program copied into a folder of its own, started without an argument
// on a private X server.
class DialogMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb (xvfb) is missing";
        ASSERT_TRUE(server_.Ok());
        exe_ = CopyExecutable(MINIARO_EXE, dir_.Path());
        // Connected first, as a desktop's clients are: the server then keeps
        // its state (a held key) between the clients below.
        dpy_ = XOpenDisplay(server_.Display().c_str());
        ASSERT_NE(dpy_, nullptr);
        std::vector<std::string> args = {exe_};
        BeforeStart(args);
        if (IsSkipped() || HasFatalFailure()) return;
        run_ = std::async(std::launch::async, [this, args] {
            return testing_support::Run(args,
                                        {"DISPLAY=" + server_.Display(), "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb",
                                         "XDG_DATA_HOME=" + (dir_ / "data"), "XDG_CONFIG_HOME=" + (dir_ / "config")},
                                        60);
        });
        for (int i = 0; i < 200 && window_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::vector<Window> shown = ViewableWindowsTitled(dpy_, "Miniaro - Options");
            window_ = shown.empty() ? 0 : shown[0];
        }
        ASSERT_NE(window_, 0u) << "no window \"Miniaro - Options\"";
    }
    // Adds arguments or prepares the server before the program starts.
    virtual void BeforeStart(std::vector<std::string>&) { }
    void TearDown() override
    {
        if (run_.valid()) run_.wait();
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }
    // Waits for the program to end and checks the settings it wrote.
    void ExpectSavedDefaults()
    {
        RunResult r = run_.get();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(FileExists(dir_ / "miniaro.ini"));
        const std::string ini = ReadFileText(dir_ / "config/miniaro/miniaro.ini");
        EXPECT_NE(ini.find("[Options]"), std::string::npos) << ini;
        for (const char* key : {"Identity=_th", "Wide=180", "Sizing=0", "Prefix=0", "FixedSize=0", "TYPE=0", "Clip=0",
                                "Quality=80", "PNGComp=6", "Filter=6", "Folder=", "Sharpen=1"})
            EXPECT_NE(ini.find(key), std::string::npos) << key << " in\n" << ini;
    }

    Xvfb server_;
    TempDir dir_;
    std::string exe_;
    std::future<RunResult> run_;
    Display* dpy_ = nullptr;
    Window window_ = 0;
};

TEST_F(DialogMode, ShowsTheDialogAndSavesWhenTheWindowManagerClosesIt)
{
    XWindowAttributes attrs {};
    ASSERT_TRUE(XGetWindowAttributes(dpy_, window_, &attrs));
    // The design's 330 x 431, scaled for the font as a whole.
    EXPECT_GE(attrs.width, 330);
    EXPECT_NEAR(attrs.height, attrs.width * 431.0 / 330.0, 2.0);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, window_, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    EXPECT_NEAR(x, (DisplayWidth(dpy_, DefaultScreen(dpy_)) - attrs.width) / 2, 1);
    EXPECT_NEAR(y, (DisplayHeight(dpy_, DefaultScreen(dpy_)) - attrs.height) / 2, 1);
    XSizeHints hints {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(dpy_, window_, &hints, &supplied));
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(hints.min_width, hints.max_width);
    EXPECT_EQ(hints.min_height, hints.max_height);
    EXPECT_FALSE(FileExists(dir_ / "config/miniaro/miniaro.ini"));

    RequestClose(dpy_, window_);
    ExpectSavedDefaults();
}

namespace {
// The process that owns a window.
pid_t WindowPid(Display* dpy, Window window)
{
    Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
            Success ||
        data == nullptr)
        return 0;
    const pid_t pid = count == 1 ? static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) : 0;
    XFree(data);
    return pid;
}
}  // namespace

// The session ending (or a service manager) stops the program with SIGTERM:
// the settings are saved as on a close.
TEST_F(DialogMode, TerminateSignalSavesLikeAClose)
{
    const pid_t pid = WindowPid(dpy_, window_);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ExpectSavedDefaults();
}

// The settings cannot be written (a folder stands in the file's place):
// closing shows the error and the window stays; SIGTERM then still ends the
// program, with the failure on standard error.
class DialogModeUnwritable : public DialogMode {
protected:
    void BeforeStart(std::vector<std::string>&) override
    {
        ASSERT_EQ(Shell("mkdir '" + (dir_ / "miniaro.ini") + "'").exitCode, 0);
    }
};

TEST_F(DialogModeUnwritable, TerminateSignalEndsTheProgramAndReportsTheFailure)
{
    const pid_t pid = WindowPid(dpy_, window_);
    ASSERT_GT(pid, 0);
    RequestClose(dpy_, window_);
    bool boxUp = false;
    for (int i = 0; i < 100 && !boxUp; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        boxUp = !ViewableWindowsTitled(dpy_, "Miniaro").empty();
    }
    EXPECT_TRUE(boxUp) << "no error box";
    EXPECT_FALSE(ViewableWindowsTitled(dpy_, "Miniaro - Options").empty());
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(run_.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "still running after SIGTERM";
    RunResult r = run_.get();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("miniaro: Unable to write to " + (dir_ / "miniaro.ini") + "\n"), std::string::npos) << r.err;
}

// Ctrl held while the program starts on a picture: the dialog opens instead
// of a thumbnail run.
class DialogModeWithCtrlHeld : public DialogMode {
protected:
    void BeforeStart(std::vector<std::string>& args) override
    {
        if (!HaveProgram("xdotool")) GTEST_SKIP() << "xdotool is missing";
        // A 4 x 4 BMP, 24 bits: without Ctrl it would get a thumbnail.
        std::vector<uint8_t> bmp = {'B', 'M', 102, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0,  0,
                                    4,   0,   0,   0, 4, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0,  0, 48, 0,
                                    0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0,  0, 0,  0};
        bmp.resize(102, 0x80);
        WriteFileBytes(dir_ / "photo.bmp", bmp);
        args.push_back(dir_ / "photo.bmp");
        ASSERT_EQ(Shell("DISPLAY=" + server_.Display() + " xdotool keydown Control_R").exitCode, 0);
        held_ = true;
    }
    void TearDown() override
    {
        if (held_) Shell("DISPLAY=" + server_.Display() + " xdotool keyup Control_R");
        DialogMode::TearDown();
    }
    bool held_ = false;
};

TEST_F(DialogModeWithCtrlHeld, OpensTheDialogInsteadOfMakingAThumbnail)
{
    EXPECT_FALSE(FileExists(dir_ / "photo_th.bmp"));
    Shell("DISPLAY=" + server_.Display() + " xdotool keyup Control_R");
    held_ = false;
    RequestClose(dpy_, window_);
    ExpectSavedDefaults();
    EXPECT_FALSE(FileExists(dir_ / "photo_th.bmp"));
}
