/*
 * Test helpers: folder paths taken from preprocessor macros, a temporary folder that is removed
 * even where a test made parts of it read-only, whole-file reads and writes, a child-process
 * runner with a deadline that captures standard output and error, a private Xvfb server, and
 * conversion of bitmaps and binary netpbm files into unpadded top-down B,G,R rows. Shell and
 * HaveProgram both go through Run, and the Xvfb constructor checks HaveProgram before it forks.
 */
#include "testsupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "picture/bitmap.h"

namespace fs = std::filesystem;

namespace testing_support {

std::string SourceDir()
{
    return MINIARO_SOURCE_DIR;
}
std::string TestDataDir()
{
    return MINIARO_TESTDATA;
}
std::string BinaryDir()
{
    return MINIARO_BINARY_DIR;
}

TempDir::TempDir()
{
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder; if that fails, the
    // constructor throws.
    char templ[] = "/tmp/miniaro-test-XXXXXX";
    char* p = mkdtemp(templ);
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Owner rwx is added to the root and to every subfolder first, so remove_all can enter and
    // empty folders a test made read-only (0555, say); every error lands in ec, so the destructor
    // never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void WriteFileText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool FileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Forks, points the child's stdout and stderr into two pipes and its stdin at /dev/null, adjusts
// the child's environment, then execs; the parent drains both pipes until both reach end of file
// or the deadline passes, then reaps the child.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, double timeoutSeconds)
{
    RunResult r;
    int outPipe[2], errPipe[2];
    // If either pipe cannot be made, the default result (exitCode -1, no output) is returned.
    if (pipe(outPipe) || pipe(errPipe)) return r;
    const std::string noConfig = BinaryDir() + "/no-such-config";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        // The program never reads the tester's own settings: a test that
        // wants a configuration folder names one.
        setenv("XDG_CONFIG_HOME", noConfig.c_str(), 1);
        // "NAME=value" sets NAME; "NAME=" or an entry without '=' removes it, so a test can pass
        // "DISPLAY=" to hide the display.
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            std::string name = e.substr(0, eq);
            if (eq == std::string::npos || eq + 1 == e.size())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp fails, so a missing program shows as exit code 127.
        _exit(127);
    }
    // The parent must close its write ends, or read would never return 0 and the loop would wait
    // for the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    // The timeout becomes a millisecond deadline: 0.5 seconds gives 500 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(timeoutSeconds * 1000));
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    bool timedOut = false;
    char buf[65536];
    // Both pipes are served by one poll, so a child that fills one pipe is never blocked while the
    // other is being read.
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        int n = poll(fds, 2, int(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            // End of file or a read error closes that pipe; fd -1 makes poll skip it afterwards.
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(got));
            }
        }
    }
    // On timeout the child is killed so waitpid returns; a timeout or a death by signal both give
    // exitCode -1.
    if (timedOut) kill(pid, SIGKILL);
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = (!timedOut && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return r;
}

RunResult Shell(const std::string& command, double timeoutSeconds)
{
    return Run({"/bin/sh", "-c", command}, {}, timeoutSeconds);
}

bool HaveProgram(const std::string& name)
{
    // command -v exits with 0 only when the name resolves.
    return Shell("command -v '" + name + "' >/dev/null 2>&1").exitCode == 0;
}

std::string CopyExecutable(const std::string& exe, const std::string& dir, const std::string& name)
{
    std::string target = dir + "/" + name;
    std::error_code ec;
    // A hard link is tried first; on any link error the file is copied instead, and a failed copy
    // throws.
    fs::create_hard_link(exe, target, ec);
    if (ec) fs::copy_file(exe, target, fs::copy_options::overwrite_existing);
    return target;
}

Xvfb::Xvfb()
{
    if (!HaveProgram("Xvfb")) return;
    int fdPipe[2];
    if (pipe(fdPipe)) return;
    pid_t pid = fork();
    if (pid == 0) {
        close(fdPipe[0]);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        std::string fd = std::to_string(fdPipe[1]);
        // -displayfd makes Xvfb pick a free display and write its number and a newline to the
        // pipe's write end, which the exec keeps open.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fdPipe[1]);
    std::string number;
    char c;
    pollfd p {fdPipe[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Bytes are read one at a time up to the newline, end of file or 20 seconds; "99\n" gives the
    // display ":99".
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 200) <= 0) continue;
        if (read(fdPipe[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number += c;
    }
    close(fdPipe[0]);
    // With no number, the server is stopped and reaped and pid_ stays -1, so Ok() is false.
    if (number.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return;
    }
    pid_ = pid;
    display_ = ":" + number;
}

Xvfb::~Xvfb()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

Rgb24 BitmapToRgb24(TBitmap& bmp)
{
    Rgb24 r;
    // After conversion to 24 bits, each row begins with width*3 B,G,R bytes; only these are
    // copied, so a 5-pixel row gives 15 bytes and its padding is dropped.
    bmp.SetPixelEncoding(pe24Bit);
    r.width = bmp.Width();
    r.height = bmp.Height();
    r.bgr.resize(size_t(r.width) * size_t(r.height) * 3);
    for (int y = 0; y < r.height; ++y) {
        const uint8_t* row = bmp.ConstRowData(y);
        std::memcpy(&r.bgr[size_t(y) * size_t(r.width) * 3], row, size_t(r.width) * 3);
    }
    return r;
}

namespace {
// Skips white space and '#' comments up to the end of their line, then returns the next run of
// non-space bytes, or an empty string at the end of the data.
std::string Token(const std::vector<uint8_t>& d, size_t& i)
{
    while (i < d.size()) {
        if (d[i] == '#') {
            while (i < d.size() && d[i] != '\n') ++i;
        } else if (isspace(d[i])) {
            ++i;
        } else {
            break;
        }
    }
    std::string t;
    while (i < d.size() && !isspace(d[i])) t += char(d[i++]);
    return t;
}
}  // namespace

Rgb24 ReadPnm(const std::string& path, std::vector<uint8_t>* alpha)
{
    Rgb24 r;
    std::vector<uint8_t> d = ReadFileBytes(path);
    size_t i = 0;
    std::string magic = Token(d, i);
    int depth = 3, maxval = 255;
    std::string tuple;
    if (magic == "P6" || magic == "P5") {
        r.width = std::stoi(Token(d, i));
        r.height = std::stoi(Token(d, i));
        maxval = std::stoi(Token(d, i));
        depth = magic == "P6" ? 3 : 1;
        // Skips the single white-space byte that ends the header before the samples.
        ++i;
    } else if (magic == "P7") {
        for (;;) {
            std::string k = Token(d, i);
            // P7 header lines are read as KEY VALUE pairs until ENDHDR or the end of the data.
            if (k.empty() || k == "ENDHDR") break;
            std::string v = Token(d, i);
            if (k == "WIDTH")
                r.width = std::stoi(v);
            else if (k == "HEIGHT")
                r.height = std::stoi(v);
            else if (k == "DEPTH")
                depth = std::stoi(v);
            else if (k == "MAXVAL")
                maxval = std::stoi(v);
            else if (k == "TUPLTYPE")
                tuple = v;
        }
        ++i;
    } else {
        // Any other magic gives a 0 by 0 picture with no pixels.
        return r;
    }
    int bytes = maxval > 255 ? 2 : 1;
    size_t n = size_t(r.width) * size_t(r.height);
    r.bgr.assign(n * 3, 0);
    if (alpha) alpha->assign(n, 255);
    for (size_t p = 0; p < n; ++p) {
        int s[4] = {0, 0, 0, 255};
        for (int c = 0; c < depth; ++c) {
            // If the data runs out, the remaining samples stay 0 and alpha stays 255.
            if (i + size_t(bytes) > d.size()) break;
            // Two-byte samples are big-endian and only the high byte is kept: 0x12 0x34 gives
            // 0x12.
            s[c] = bytes == 2 ? (d[i] << 8 | d[i + 1]) >> 8 : d[i];  // high byte of 16-bit samples
            i += size_t(bytes);
        }
        // Depth 1 or 2 is grey, copied to all three channels; alpha comes from the second sample
        // at depth 2 and the fourth at depth 4, otherwise it stays at the preset 255.
        bool grey = depth <= 2;
        int rr = s[0], gg = grey ? s[0] : s[1], bb = grey ? s[0] : s[2];
        r.bgr[p * 3] = uint8_t(bb);
        r.bgr[p * 3 + 1] = uint8_t(gg);
        r.bgr[p * 3 + 2] = uint8_t(rr);
        if (alpha) {
            if (depth == 2) (*alpha)[p] = uint8_t(s[1]);
            if (depth == 4) (*alpha)[p] = uint8_t(s[3]);
        }
    }
    return r;
}

}  // namespace testing_support
