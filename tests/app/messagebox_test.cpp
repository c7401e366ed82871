// The failure report of a batch run on a desktop: one real, modal message box
// with the batch caption, shown on a private Xvfb display; the program waits
// for it and then ends. A successful run starts no Qt program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "testsupport.h"
#include "x11windows.h"

using namespace testing_support;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The program, started in the background with stderr to a file.
class TBackgroundRun {
public:
    TBackgroundRun(const std::vector<std::string>& argv, const std::string& display, const std::string& errFile)
    {
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
                envText.emplace_back(*e);
        envText.push_back("DISPLAY=" + display);
        std::vector<char*> envp, args;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argText = argv;
        for (auto& a : argText) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TBackgroundRun()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Started() const { return pid_ > 0; }
    // True with the exit status once the program has ended within the time.
    bool WaitExit(double seconds, int& status)
    {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        do {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (Clock::now() < deadline);
        return false;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

TEST(MessageBoxTest, FailedJobShowsOneBoxAndWaitsForIt)
{
    if (!HaveProgram("Xvfb")) GTEST_SKIP() << "needs Xvfb";
    if (!FileExists(BinaryDir() + "/miniaro-message")) GTEST_SKIP() << "built without the Qt parts (MINIARO_GUI=OFF)";
    Xvfb x;
    ASSERT_TRUE(x.Ok());
    TempDir dir;
    std::string exe = CopyExecutable(MINIARO_EXE, dir.Path(), "MiniARO");
    // A supported extension naming no file: the loader's error is reported.
    TBackgroundRun run({exe, dir / "missing.bmp"}, x.Display(), dir / "stderr.txt");
    ASSERT_TRUE(run.Started());

    Display* d = XOpenDisplay(x.Display().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<Window> boxes;
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while ((boxes = ViewableWindowsTitled(d, "Miniaro")).empty() && Clock::now() < deadline) {
        ASSERT_FALSE(run.WaitExit(0.05, status)) << "ended without a box: " << ReadFileText(dir / "stderr.txt");
    }
    ASSERT_EQ(boxes.size(), 1u);

    // Modal: the program waits while the box is up.
    EXPECT_FALSE(run.WaitExit(0.5, status));
    EXPECT_EQ(ViewableWindowsTitled(d, "Miniaro").size(), 1u) << "one box only";

    RequestClose(d, boxes[0]);
    ASSERT_TRUE(run.WaitExit(20, status)) << "the box did not close";
    XCloseDisplay(d);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFileText(dir / "stderr.txt"), "") << "a shown box is not repeated on stderr";
}

TEST(MessageBoxTest, SuccessfulJobDoesNotLoadQt)
{
    if (!HaveProgram("Xvfb")) GTEST_SKIP() << "needs Xvfb";
    Xvfb x;
    ASSERT_TRUE(x.Ok());
    TempDir dir;
    std::string exe = CopyExecutable(MINIARO_EXE, dir.Path(), "miniaro");
    // A 4 x 4 BMP: 24 bits, bottom-up.
    std::vector<uint8_t> bmp = {'B', 'M', 102, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0,  0,
                                4,   0,   0,   0, 4, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0,  0, 48, 0,
                                0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0,  0, 0,  0};
    for (int i = 0; i < 48; ++i) bmp.push_back(static_cast<uint8_t>(i * 5));
    WriteFileBytes(dir / "small.bmp", bmp);
    WriteFileText(dir / "miniaro.ini", "[Options]\nWide=8\n");
    // A stand-in for the message box program, found first (beside the
    // executable): it records that it was started.
    WriteFileText(dir / "miniaro-message", "#!/bin/sh\necho \"$2\" >> \"$(dirname \"$0\")/started\"\n");
    ASSERT_EQ(chmod((dir / "miniaro-message").c_str(), 0755), 0);
    const std::vector<std::string> env = {"DISPLAY=" + x.Display(), "WAYLAND_DISPLAY="};

    RunResult r = testing_support::Run({exe, dir / "small.bmp"}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(FileExists(dir / "small_th.bmp")) << r.err;
    EXPECT_FALSE(FileExists(dir / "started")) << "a successful job starts no Qt program";
    // The batch executable links no Qt at all.
    EXPECT_EQ(Shell("ldd " + exe + " 2>&1 | grep -c Qt").out, "0\n");

    // The stand-in is really the one a failure would start.
    r = testing_support::Run({exe, dir / "missing.bmp"}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(ReadFileText(dir / "started").find("missing.bmp"), std::string::npos);
}

}  // namespace
