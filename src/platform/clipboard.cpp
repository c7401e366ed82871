// The clipboard, served by miniaro-clipboard. The X11 clipboard belongs to a
// window of a running client, so the image must be served by a process that
// outlives the thumbnail run: a detached holder (setsid, double fork, no
// inherited descriptors), started fresh with exec so that it keeps none of
// this process's memory, and the only process that initialises Qt for it.
// It reports through a pipe once it owns the clipboard; this side waits for
// that with a time limit.

#include "platform/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/qt/holder_protocol.h"
#include "platform/system.h"

extern char** environ;

namespace {

constexpr int kReportTimeoutMs = 15000;

bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

enum class TReadResult { ok, closed, timedOut };

// Reads exactly size bytes before the deadline.
TReadResult ReadWithDeadline(int fd, void* buffer, size_t size, std::chrono::steady_clock::time_point deadline)
{
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return TReadResult::timedOut;
        pollfd p {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return TReadResult::timedOut;
        if (r < 0) return TReadResult::closed;
        ssize_t n = read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return TReadResult::closed;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return TReadResult::ok;
}

class TFd {
public:
    explicit TFd(int fd = -1) : fd_(fd) { }
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }
    void Reset()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Runs in the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecHolder(int dataFd, int statusFd, const char* path, char* const* argv, char* const* envp)
{
    int data = fcntl(dataFd, F_DUPFD, 10);
    int status = fcntl(statusFd, F_DUPFD, 10);
    if (data < 0 || status < 0 || dup2(data, kHolderDataFd) < 0 || dup2(status, kHolderStatusFd) < 0) _exit(127);
    int nullFd = open("/dev/null", O_RDWR);
    if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(nullFd, 1) < 0 || dup2(nullFd, 2) < 0) _exit(127);
    // Nothing else of the program's descriptors (an output file, a parent's
    // pipe) may stay open in a process that lives on.
    close_range(kHolderStatusFd + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults { };
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    sigaction(SIGPIPE, &defaults, nullptr);
    sigaction(SIGCHLD, &defaults, nullptr);
    execve(path, argv, envp);
    _exit(127);
}

enum class THolderStart { placed, refused, ended };

// Starts the holder with the data: placed once it reported that it owns the
// clipboard, ended when it stopped without an answer (its connection to the
// display failed, as it can for a moment when many clients connect at once),
// refused otherwise.
THolderStart StartHolder(const uint8_t* png, size_t pngLen, const uint8_t* bmp, size_t bmpLen)
{
    const std::string holder = HelperProgramPath(kHolderName);
    if (holder.empty()) return THolderStart::refused;

    TFd data(memfd_create("miniaro-clipboard", MFD_CLOEXEC));
    if (data.Get() < 0 || !WriteAll(data.Get(), png, pngLen) || !WriteAll(data.Get(), bmp, bmpLen))
        return THolderStart::refused;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return THolderStart::refused;
    TFd statusRead(pipeFds[0]), statusWrite(pipeFds[1]);

    // Everything the child needs is prepared here: after fork only
    // async-signal-safe calls are allowed.
    std::string pngArg = std::to_string(pngLen), bmpArg = std::to_string(bmpLen);
    std::vector<char*> argv = {const_cast<char*>(holder.c_str()), pngArg.data(), bmpArg.data(), nullptr};
    // The holder speaks X11 (Wayland desktops bridge it through XWayland).
    // It shows nothing, so it needs no desktop theme plugin, no session
    // management and no D-Bus: without a session bus, libdbus would start
    // one (dbus-launch) for a process that only serves the clipboard.
    static const char* const dropped[] = {
        "QT_QPA_PLATFORM=",  "QT_QPA_PLATFORMTHEME=",     "QT_STYLE_OVERRIDE=",
        "SESSION_MANAGER=",  "XDG_CURRENT_DESKTOP=",      "DESKTOP_SESSION=",
        "KDE_FULL_SESSION=", "GNOME_DESKTOP_SESSION_ID=", "DBUS_SESSION_BUS_ADDRESS="};
    std::vector<std::string> envText;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        bool drop = false;
        for (const char* prefix : dropped) drop = drop || std::strncmp(*e, prefix, std::strlen(prefix)) == 0;
        if (!drop) envText.emplace_back(*e);
    }
    envText.emplace_back("QT_QPA_PLATFORM=xcb");
    envText.emplace_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null");
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t child = fork();
    if (child < 0) return THolderStart::refused;
    if (child == 0) {
        setsid();
        pid_t grandchild = fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        ExecHolder(data.Get(), statusWrite.Get(), argv[0], argv.data(), envp.data());
    }
    statusWrite.Reset();
    data.Reset();
    int childStatus = 0;
    while (waitpid(child, &childStatus, 0) < 0 && errno == EINTR) { }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReportTimeoutMs);
    int32_t holderPid = 0;
    const TReadResult started = ReadWithDeadline(statusRead.Get(), &holderPid, sizeof(holderPid), deadline);
    if (started != TReadResult::ok) return started == TReadResult::closed ? THolderStart::ended : THolderStart::refused;
    char result = 0;
    TReadResult read = ReadWithDeadline(statusRead.Get(), &result, 1, deadline);
    if (read == TReadResult::ok && result == '1') return THolderStart::placed;
    // A holder that did not answer in time must not take the clipboard later:
    // a failed job places nothing there.
    if (read == TReadResult::timedOut && holderPid > 1) kill(holderPid, SIGKILL);
    return read == TReadResult::closed ? THolderStart::ended : THolderStart::refused;
}

}  // namespace

void SetClipboardImage(const std::vector<uint8_t>& png, const std::vector<uint8_t>& bmp)
{
    if ((png.empty() && bmp.empty()) || !DisplayAvailable()) throw EClipboardException(msg::CannotOpenClipboard);
    // A holder that ended without an answer is started again, twice at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const THolderStart start = StartHolder(png.data(), png.size(), bmp.data(), bmp.size());
        if (start == THolderStart::placed) return;
        if (start == THolderStart::refused) break;
    }
    throw EClipboardException(msg::CannotOpenClipboard);
}
