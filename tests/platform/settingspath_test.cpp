// Where the settings file lives: beside the executable when a settings file
// is already there (a portable copy), else in the user's configuration
// folder, even when the executable's folder is writable (~/.local/bin).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
// Runs fn in a child process with the environment entries set and returns
// what it returns. Run by root, the child becomes "nobody" first, so that a
// folder's permissions mean what they mean for a user.
std::string InChild(const std::vector<std::pair<std::string, const char*>>& env, std::function<std::string()> fn)
{
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        for (const auto& [name, value] : env) value ? setenv(name.c_str(), value, 1) : unsetenv(name.c_str());
        std::string out = fn();
        ssize_t n = write(fds[1], out.data(), out.size());
        _exit(n == ssize_t(out.size()) ? 0 : 2);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return out;
}
}  // namespace

TEST(SettingsPath, BesideTheExecutableOrInTheUsersConfigurationFolder)
{
    TempDir dir;
    chmod(dir.Path().c_str(), 0755);
    const std::string writable = dir / "writable", locked = dir / "locked", lockedWithFile = dir / "locked-file";
    for (const std::string& d : {writable, locked, lockedWithFile}) mkdir(d.c_str(), 0755);
    WriteFileText(lockedWithFile + "/miniaro.ini", "[Options]\n");
    chmod((lockedWithFile + "/miniaro.ini").c_str(), 0444);
    chmod(writable.c_str(), 0777);
    chmod(locked.c_str(), 0555);
    chmod(lockedWithFile.c_str(), 0555);
    const std::string config = dir / "config", home = dir / "home";

    struct Case {
        std::string exe;
        const char* xdg;
        std::string expected;
    };
    const Case cases[] = {
        {writable + "/miniaro", config.c_str(), config + "/miniaro/miniaro.ini"},
        // An existing file stays the settings file, writable or not.
        {lockedWithFile + "/miniaro", config.c_str(), lockedWithFile + "/miniaro.ini"},
        {locked + "/miniaro", config.c_str(), config + "/miniaro/miniaro.ini"},
        // The file is always miniaro.ini there, whatever the executable's name.
        {locked + "/Miniaro.bin", config.c_str(), config + "/miniaro/miniaro.ini"},
        {locked + "/miniaro", nullptr, home + "/.config/miniaro/miniaro.ini"},
        {locked + "/miniaro", "", home + "/.config/miniaro/miniaro.ini"},
        {locked + "/miniaro", "relative/config", home + "/.config/miniaro/miniaro.ini"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            InChild({{"XDG_CONFIG_HOME", c.xdg}, {"HOME", home.c_str()}}, [&] { return SettingsFilePathFor(c.exe); }),
            c.expected)
            << c.exe << " XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)");
    // Without HOME or XDG_CONFIG_HOME there is nowhere else: the file beside
    // the executable, whose writing then fails with a message.
    EXPECT_EQ(InChild({{"XDG_CONFIG_HOME", nullptr}, {"HOME", nullptr}},
                      [&] { return SettingsFilePathFor(locked + "/miniaro"); }),
              locked + "/miniaro.ini");
}

TEST(SettingsPath, TheConfigurationFolderIsCreatedForTheDialogOnly)
{
    TempDir dir;
    const std::string config = dir / "xdg/config";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // A path beside an executable is never a reason to create folders.
    CreateSettingsFolder(dir / "elsewhere/miniaro.ini");
    EXPECT_FALSE(FileExists(dir / "elsewhere"));
    CreateSettingsFolder(UserSettingsFilePath());
    struct stat st { };
    ASSERT_EQ(stat((config + "/miniaro").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(FileExists(config + "/miniaro/miniaro.ini"));
    unsetenv("XDG_CONFIG_HOME");
}
