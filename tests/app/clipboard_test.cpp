// The thumbnail on the desktop clipboard: offered as image/bmp (and image/png
// when the PNG picture is registered), readable by another program after the
// batch process has ended, and given up when another program takes the
// clipboard. Each test runs the program on a private Xvfb display.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/streams.h"
#include "picture/bitmap.h"
#include "testsupport.h"

using namespace testing_support;

extern char** environ;

namespace {

// A source whose halves differ, so that a transposed or mirrored image, a
// wrong channel order or a lost row shows in the comparison.
void WriteSource(const std::string& path)
{
    TBitmap bmp;
    bmp.SetPixelEncoding(pe24Bit);
    bmp.SetSize(40, 24);
    for (int y = 0; y < 24; ++y) {
        uint8_t* row = bmp.RowData(y);
        for (int x = 0; x < 40; ++x) {
            row[3 * x + 0] = x < 20 ? 30 : 220;  // blue
            row[3 * x + 1] = static_cast<uint8_t>(y * 10);  // green
            row[3 * x + 2] = x < 20 ? 200 : 10;  // red
        }
    }
    bmp.SaveFile(path);
}

Rgb24 DecodeBmp(const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes.data(), bytes.size());
    TBitmap bmp;
    bmp.LoadFromStream(stream);
    return BitmapToRgb24(bmp);
}

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Process ids of clipboard holders serving the given display.
std::vector<int> HoldersOn(const std::string& display)
{
    std::vector<int> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* e = readdir(proc)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string base = std::string("/proc/") + e->d_name;
        char exe[4096];
        ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof(exe) - 1);
        if (n <= 0) continue;
        exe[n] = '\0';
        std::string path = exe;
        if (path.size() < 18 || path.compare(path.size() - 18, 18, "/miniaro-clipboard") != 0) continue;
        std::string env;
        try {
            env = ReadFileText(base + "/environ");
        } catch (...) {
            continue;
        }
        std::string want = "DISPLAY=" + display;
        for (size_t pos = 0; pos < env.size();) {
            size_t end = env.find('\0', pos);
            if (end == std::string::npos) end = env.size();
            if (env.compare(pos, end - pos, want) == 0) {
                pids.push_back(pid);
                break;
            }
            pos = end + 1;
        }
    }
    closedir(proc);
    // /proc may list a process twice while others start and end.
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

// Another program takes the clipboard: xclip, which stays in the background
// serving it (until the display ends). Started without inherited pipes, so
// that waiting for it ends when its foreground part does.
int TakeClipboard(const std::string& display, const std::string& textFile)
{
    std::vector<std::string> argText = {"xclip", "-display", display, "-selection", "clipboard", "-i", textFile};
    std::vector<char*> args;
    for (auto& a : argText) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "xclip", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the program on the display with stderr to a file; returns its pid.
pid_t SpawnJob(const std::string& exe, const std::string& arg, const std::string& display, const std::string& errFile)
{
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
            envText.emplace_back(*e);
    envText.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = {exe, arg};
    std::vector<char*> args = {argText[0].data(), argText[1].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

class ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        exe_ = CopyExecutable(MINIARO_EXE, dir_.Path(), "MiniARO");
        WriteSource(dir_ / "src.bmp");
    }

    RunResult Job(const std::string& settings, const std::vector<std::string>& env)
    {
        WriteFileText(dir_ / "MiniARO.ini", "[Options]\n" + settings);
        return testing_support::Run({exe_, dir_ / "src.bmp"}, env, 60);
    }

    RunResult Xclip(const std::string& display, const std::string& target, const std::string& out)
    {
        return Shell("xclip -display " + display + " -selection clipboard -t " + target + " -o > '" + out + "'", 30);
    }

    TempDir dir_;
    std::string exe_;
};

TEST_F(ClipboardTest, ThumbnailStaysOnClipboardAfterExitUntilTaken)
{
    if (!HaveProgram("Xvfb") || !HaveProgram("xclip")) GTEST_SKIP() << "needs Xvfb and xclip";
    if (!FileExists(BinaryDir() + "/miniaro-clipboard")) GTEST_SKIP() << "built without the Qt parts (MINIARO_GUI=OFF)";
    // Jobs that write files run without a display, so that a failure ends in
    // a message on stderr instead of a box waiting for a click.
    const std::vector<std::string> noDisplay = {"DISPLAY=", "WAYLAND_DISPLAY="};
    // The clipboard offers PNG as soon as the program can write PNG files.
    const bool pngExpected = Job("Clip=0\nTYPE=3\n", noDisplay).exitCode == 0 && FileExists(dir_ / "src_th.png");
    unlink((dir_ / "src_th.png").c_str());

    // The small default thumbnail, and a 1024 x 768 one whose BMP (2.3 MB) is
    // far above one X request and so must go out in pieces.
    for (const std::string size : {"", "FixedSize=3\n"}) {
        SCOPED_TRACE(size.empty() ? "default size" : size);
        Xvfb x;
        ASSERT_TRUE(x.Ok());
        const std::vector<std::string> env = {"DISPLAY=" + x.Display(), "WAYLAND_DISPLAY="};

        // The same job written to a file gives the expected pixels.
        RunResult file = Job(size + "Clip=0\nTYPE=0\n", noDisplay);
        ASSERT_EQ(file.exitCode, 0) << file.err;
        Rgb24 expected = DecodeBmp(ReadFileBytes(dir_ / "src_th.bmp"));
        ASSERT_EQ(expected.width, size.empty() ? 180 : 1024);
        unlink((dir_ / "src_th.bmp").c_str());

        const std::vector<int> before = HoldersOn(x.Display());
        RunResult clip = Job(size + "Clip=1\nTYPE=0\n", env);
        ASSERT_EQ(clip.exitCode, 0);
        EXPECT_EQ(clip.err, "");
        EXPECT_EQ(ListDir(dir_.Path()), (std::vector<std::string> {"MiniARO", "MiniARO.ini", "src.bmp"}))
            << "a clipboard job writes no file";

        // The program has ended; its holder serves the clipboard.
        std::vector<int> holders;
        for (int pid : HoldersOn(x.Display()))
            if (std::find(before.begin(), before.end(), pid) == before.end()) holders.push_back(pid);
        ASSERT_EQ(holders.size(), 1u);
        const std::string holderProc = "/proc/" + std::to_string(holders[0]) + "/exe";
        std::string targetsFile = dir_ / "targets.txt";
        ASSERT_EQ(Xclip(x.Display(), "TARGETS", targetsFile).exitCode, 0);
        std::string targets = ReadFileText(targetsFile);
        EXPECT_NE(targets.find("image/bmp"), std::string::npos) << targets;
        EXPECT_EQ(targets.find("image/png") != std::string::npos, pngExpected) << targets;

        std::string bmpFile = dir_ / "clip.bmp";
        ASSERT_EQ(Xclip(x.Display(), "image/bmp", bmpFile).exitCode, 0);
        Rgb24 got = DecodeBmp(ReadFileBytes(bmpFile));
        EXPECT_EQ(got.width, expected.width);
        EXPECT_EQ(got.height, expected.height);
        EXPECT_TRUE(got.bgr == expected.bgr) << "clipboard pixels differ from the written thumbnail";
        // Left half red, right half blue.
        ASSERT_GT(got.width, 2);
        EXPECT_GT(got.bgr[2], 150);
        EXPECT_GT(got.bgr[3 * (got.width - 1)], 150);

        if (pngExpected && HaveProgram("convert")) {
            std::string pngFile = dir_ / "clip.png";
            ASSERT_EQ(Xclip(x.Display(), "image/png", pngFile).exitCode, 0);
            ASSERT_EQ(Shell("convert 'png:" + pngFile + "' 'ppm:" + (dir_ / "clip.ppm") + "'").exitCode, 0);
            Rgb24 png = ReadPnm(dir_ / "clip.ppm");
            EXPECT_EQ(png.width, expected.width);
            EXPECT_EQ(png.height, expected.height);
            EXPECT_TRUE(png.bgr == expected.bgr) << "PNG on the clipboard differs from the thumbnail";
        }

        // Another program takes the clipboard: the holder ends.
        WriteFileText(dir_ / "other.txt", "other");
        ASSERT_EQ(TakeClipboard(x.Display(), dir_ / "other.txt"), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // An ended holder has no executable any more (gone, or a zombie).
        auto running = [&holderProc]() {
            char link[16];
            return readlink(holderProc.c_str(), link, sizeof(link)) > 0;
        };
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(running()) << "the holder outlived its ownership";
        unlink(targetsFile.c_str());
        unlink((dir_ / "other.txt").c_str());
        unlink(bmpFile.c_str());
        unlink((dir_ / "clip.png").c_str());
        unlink((dir_ / "clip.ppm").c_str());
    }
}

// Several files selected at once with Clip on: every job succeeds, the
// clipboard holds one of the thumbnails, and only its holder stays.
TEST_F(ClipboardTest, ConcurrentJobsLeaveOneHolder)
{
    if (!HaveProgram("Xvfb") || !HaveProgram("xclip")) GTEST_SKIP() << "needs Xvfb and xclip";
    if (!FileExists(BinaryDir() + "/miniaro-clipboard")) GTEST_SKIP() << "built without the Qt parts (MINIARO_GUI=OFF)";
    RunResult file = Job("Clip=0\n", {"DISPLAY=", "WAYLAND_DISPLAY="});
    ASSERT_EQ(file.exitCode, 0) << file.err;
    Rgb24 expected = DecodeBmp(ReadFileBytes(dir_ / "src_th.bmp"));

    Xvfb x;
    ASSERT_TRUE(x.Ok());
    WriteFileText(dir_ / "MiniARO.ini", "[Options]\nClip=1\n");
    std::vector<pid_t> jobs;
    for (int i = 0; i < 5; ++i)
        jobs.push_back(SpawnJob(exe_, dir_ / "src.bmp", x.Display(), dir_ / ("err" + std::to_string(i))));
    for (size_t i = 0; i < jobs.size(); ++i) {
        ASSERT_GT(jobs[i], 0);
        int status = 0;
        ASSERT_EQ(waitpid(jobs[i], &status, 0), jobs[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(ReadFileText(dir_ / ("err" + std::to_string(i))), "");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (HoldersOn(x.Display()).size() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(HoldersOn(x.Display()).size(), 1u);
    ASSERT_EQ(Xclip(x.Display(), "image/bmp", dir_ / "clip.bmp").exitCode, 0);
    Rgb24 got = DecodeBmp(ReadFileBytes(dir_ / "clip.bmp"));
    EXPECT_TRUE(got.width == expected.width && got.height == expected.height && got.bgr == expected.bgr);
}

// A holder that ends without an answer (as one does whose connection to a
// busy display fails) is started again, and the job succeeds.
TEST_F(ClipboardTest, AHolderEndingWithoutAnswerIsStartedAgain)
{
    if (!HaveProgram("Xvfb") || !HaveProgram("xclip")) GTEST_SKIP() << "needs Xvfb and xclip";
    if (!FileExists(BinaryDir() + "/miniaro-clipboard")) GTEST_SKIP() << "built without the Qt parts (MINIARO_GUI=OFF)";
    Xvfb x;
    ASSERT_TRUE(x.Ok());
    // Beside the program, found before the built ones: a holder that ends at
    // once the first time and is the real one afterwards, and a message box
    // that writes to stderr instead of waiting for a click.
    const std::string marker = dir_ / "ended-once";
    WriteFileText(dir_ / "miniaro-clipboard",
                  "#!/bin/sh\nif [ ! -e '" + marker + "' ]; then : > '" + marker + "'; exit 1; fi\nexec '" +
                      BinaryDir() + "/miniaro-clipboard' \"$@\"\n");
    WriteFileText(dir_ / "miniaro-message", "#!/bin/sh\necho \"$2\" >&2\n");
    for (const char* name : {"miniaro-clipboard", "miniaro-message"}) ASSERT_EQ(chmod((dir_ / name).c_str(), 0755), 0);

    RunResult r = Job("Clip=1\n", {"DISPLAY=" + x.Display(), "WAYLAND_DISPLAY="});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(FileExists(marker));
    EXPECT_EQ(HoldersOn(x.Display()).size(), 1u);
    ASSERT_EQ(Xclip(x.Display(), "image/bmp", dir_ / "clip.bmp").exitCode, 0);
    EXPECT_EQ(DecodeBmp(ReadFileBytes(dir_ / "clip.bmp")).width, 180);
}

TEST_F(ClipboardTest, NoReachableDisplayFailsTheJob)
{
    // No display at all; and a display name that no server answers (the
    // holder cannot start, and the message box falls back to stderr too).
    std::string number;
    for (int n = 700 + getpid() % 100; number.empty() && n < 900; ++n) {
        struct stat st { };
        if (stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) != 0) number = std::to_string(n);
    }
    ASSERT_FALSE(number.empty());
    std::string dead = ":";
    dead += number;
    for (const std::vector<std::string>& env : {std::vector<std::string> {"DISPLAY=", "WAYLAND_DISPLAY="},
                                                std::vector<std::string> {"DISPLAY=" + dead, "WAYLAND_DISPLAY="}}) {
        SCOPED_TRACE(env[0]);
        RunResult r = Job("Clip=1\n", env);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "Miniaro: Cannot open clipboard\n");
        EXPECT_EQ(ListDir(dir_.Path()), (std::vector<std::string> {"MiniARO", "MiniARO.ini", "src.bmp"}));
        EXPECT_TRUE(HoldersOn(dead).empty());
    }
}

}  // namespace
