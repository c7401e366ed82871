// The cache filler. The folders are walked first (so the progress bar knows
// the total), then each picture whose cached thumbnails are missing or stale
// is made in a process of its own, forked from this one, as many at once as
// there are cores. A process per file because every file is hostile: a
// picture that crashes or hangs its reader takes only its own process down
// (and is recorded as failed), and each process has the whole memory budget
// of a job (base/hugebuffer.h), which threads of one process would have to
// share. Forking costs a fraction of a millisecond; a photo takes tens. As
// many workers as cores, as far as the memory available holds one budget
// for each.
#include "app/cachefill.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/formats.h"
#include "app/thumbcache.h"
#include "app/thumbnailer.h"
#include "base/hugebuffer.h"
#include "picture/format.h"
#include "picture/picture.h"
#include "picture/registry.h"
#include "platform/system.h"
#include "platform/userdirs.h"
#include "readers/rastergraphic.h"

namespace {
constexpr int kNormalSize = 128;
constexpr int kLargeSize = 256;
// A file still not done after this long is given up as failed: no reader
// should take it, whatever the file (the budget bounds the work).
constexpr double kFileTimeLimit = 300;

// How a worker process ends.
enum TWorkerExit : int {
    kMade = 0,
    kFailed = 1,  // the picture could not be read; its failure entry is written
    kNotWritten = 2,  // the cache could not be written
};

double Now()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// ---- Finding the pictures ---------------------------------------------

struct TItem {
    std::string Path;  // absolute
    TCacheEntry Entry;
};

// The MIME type of a file of this extension read by this class: where a
// format lists one MIME type per extension (portable maps, metafiles), the
// extension's own; else the format's first.
std::string MimeTypeFor(const TGraphicClass& cls, const std::string& ext)
{
    for (const TFormatDescriptor* format : PictureFormats()) {
        if (&format->Class() != &cls || format->MimeTypes.empty()) continue;
        std::vector<std::string> extensions;
        for (const TFormatRecord& r : format->Records)
            if (std::find(extensions.begin(), extensions.end(), r.Extension) == extensions.end())
                extensions.push_back(r.Extension);
        const auto at = std::find(extensions.begin(), extensions.end(), ext);
        if (extensions.size() == format->MimeTypes.size() && at != extensions.end())
            return format->MimeTypes[size_t(at - extensions.begin())];
        return format->MimeTypes[0];
    }
    return "application/octet-stream";
}

class TWalker {
public:
    TWalker(bool recursive, const std::string& cacheRoot, bool tty) : recursive_(recursive), tty_(tty)
    {
        struct stat st { };
        if (::stat(cacheRoot.c_str(), &st) == 0) cache_ = {st.st_dev, st.st_ino};
    }

    // A folder or file named on the command line (absolute).
    void Add(const std::string& path)
    {
        struct stat st { };
        if (::stat(path.c_str(), &st) != 0) {
            Unreadable(path, errno);
        } else if (S_ISDIR(st.st_mode)) {
            if (visited_.insert({st.st_dev, st.st_ino}).second) Walk(path);
        } else if (S_ISREG(st.st_mode)) {
            AddFile(path, st);
        } else {
            Unreadable(path, ENOTDIR);
        }
    }

    std::vector<TItem> Items;
    int UnreadableFolders = 0;
    // Called now and then while walking (the progress line).
    std::function<void()> OnFound;

private:
    void Unreadable(const std::string& path, int err)
    {
        std::fprintf(stderr, "%sminiaro-thumbnailer: cannot read folder \"%s\": %s\n", tty_ ? "\r\033[K" : "",
                     path.c_str(), std::strerror(err));
        ++UnreadableFolders;
    }

    void AddFile(const std::string& path, const struct stat& st)
    {
        const std::string ext = LowerAscii(FileExtension(path));
        if (ext.empty()) return;
        const TGraphicClass* cls = TFileFormatsList::Instance().FindClassByExtension(ext);
        if (!cls) return;
        Items.push_back(
            {path, MakeCacheEntry(path, int64_t(st.st_mtim.tv_sec), int64_t(st.st_size), MimeTypeFor(*cls, ext))});
        if (OnFound && Items.size() % 64 == 0) OnFound();
    }

    // Every folder once (by device and inode), so that links to a folder
    // above cannot loop; hidden names and the thumbnail cache are skipped.
    void Walk(const std::string& root)
    {
        std::vector<std::string> stack = {root};
        while (!stack.empty()) {
            const std::string dir = std::move(stack.back());
            stack.pop_back();
            DIR* d = ::opendir(dir.c_str());
            if (!d) {
                Unreadable(dir, errno);
                continue;
            }
            std::vector<std::string> names;
            errno = 0;
            while (const dirent* e = ::readdir(d)) {
                if (e->d_name[0] != '.') names.emplace_back(e->d_name);
                errno = 0;
            }
            const int err = errno;
            ::closedir(d);
            if (err) Unreadable(dir, err);
            std::sort(names.begin(), names.end());
            std::vector<std::string> folders;
            for (const std::string& name : names) {
                const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
                struct stat st { };
                if (::stat(path.c_str(), &st) != 0) continue;  // a dangling link
                if (S_ISREG(st.st_mode)) {
                    AddFile(path, st);
                } else if (S_ISDIR(st.st_mode) && recursive_) {
                    const std::pair<dev_t, ino_t> id = {st.st_dev, st.st_ino};
                    if (id != cache_ && visited_.insert(id).second) folders.push_back(path);
                }
            }
            // Depth first, each folder's subfolders in name order.
            stack.insert(stack.end(), folders.rbegin(), folders.rend());
        }
    }

    bool recursive_;
    bool tty_;
    std::pair<dev_t, ino_t> cache_ {0, 0};
    std::set<std::pair<dev_t, ino_t>> visited_;
};

// ---- One picture, in its worker process ----------------------------------

// SIGTERM (how the filler stops its workers) held back while the cache
// files are written: a worker ends before or after them, never between a
// temporary file and its rename.
class TTermHeld {
public:
    TTermHeld()
    {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, &old_);
    }
    ~TTermHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

bool WriteFailure(const TItem& item, const TCacheFolders& folders)
{
    return WriteCacheFile(folders.Fail, item.Entry.Name, FailurePng(ThumbnailKeys(item.Entry)));
}

// Decodes the picture once and resamples it twice.
TWorkerExit MakeThumbnails(const TItem& item, const TCacheFolders& folders)
{
    std::vector<uint8_t> large, normal;
    try {
        TThumbnailSource source;
        LoadThumbnailSource(item.Path, kLargeSize, source);
        const TTextKeys keys = ThumbnailKeys(item.Entry, source.Width, source.Height);
        large = WithTextChunks(EncodeThumbnail(source, kLargeSize), keys);
        normal = WithTextChunks(EncodeThumbnail(source, kNormalSize), keys);
    } catch (const std::exception&) {
        TTermHeld held;
        return WriteFailure(item, folders) ? kFailed : kNotWritten;
    }
    TTermHeld held;
    if (!WriteCacheFile(folders.Large, item.Entry.Name, large) ||
        !WriteCacheFile(folders.Normal, item.Entry.Name, normal))
        return kNotWritten;
    // A picture that failed before and reads now.
    ::unlink((folders.Fail + "/" + item.Entry.Name).c_str());
    return kMade;
}

// ---- The filler ------------------------------------------------------------

volatile sig_atomic_t gStopSignal = 0;
int gWakeFd = -1;

void OnSignal(int sig)
{
    if (sig != SIGCHLD) gStopSignal = sig;
    const int saved = errno;
    if (gWakeFd >= 0 && ::write(gWakeFd, "", 1) < 0) { }
    errno = saved;
}

struct TCounts {
    size_t Total = 0, Made = 0, Current = 0, Failed = 0;
    size_t Done() const { return Made + Current + Failed; }
};

// The progress bar on a terminal: done/total, failures and the time left,
// redrawn at most ten times a second. Nothing when standard error is no
// terminal.
class TProgress {
public:
    explicit TProgress(bool show) : show_(show), start_(Now()) { }

    void Finding(size_t found)
    {
        if (!show_ || Now() - last_ < 0.1) return;
        last_ = Now();
        std::fprintf(stderr, "\r\033[KLooking for pictures: %zu found", found);
    }

    void Working(const TCounts& c, bool force = false)
    {
        const double now = Now();
        if (!show_ || (!force && now - last_ < 0.1)) return;
        last_ = now;
        if (!working_) {
            working_ = true;
            start_ = now;
        }
        constexpr int kWidth = 30;
        const int filled = c.Total ? int(c.Done() * kWidth / c.Total) : kWidth;
        std::string bar(size_t(filled), '#');
        bar.resize(kWidth, '-');
        // The time left from the pace of the pictures made so far; those
        // found up to date take no time.
        std::string left = "--:-- left";
        const size_t worked = c.Made + c.Failed;
        if (worked > 0) left = Clock((now - start_) / double(worked) * double(c.Total - c.Done())) + " left";
        std::fprintf(stderr, "\r\033[K[%s] %zu/%zu  %zu failed  %s", bar.c_str(), c.Done(), c.Total, c.Failed,
                     left.c_str());
    }

    void Clear()
    {
        if (show_) std::fprintf(stderr, "\r\033[K");
    }

private:
    static std::string Clock(double seconds)
    {
        const long s = long(seconds + 0.5);
        char text[32];
        if (s >= 3600)
            std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
        else
            std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
        return text;
    }

    bool show_;
    bool working_ = false;
    double start_;
    double last_ = 0;
};

struct TWorker {
    pid_t Pid;
    size_t Item;
    double Started;
    bool TimedOut = false;
};

class TFiller {
public:
    TFiller(std::vector<TItem> items, const TCacheFolders& folders, int jobs, TProgress& progress)
        : items_(std::move(items)), folders_(folders), jobs_(jobs), progress_(progress)
    {
        counts_.Total = items_.size();
    }

    // Works through the pictures until all are done or a signal stops it;
    // false when the cache could not be written.
    bool Run();
    const TCounts& Counts() const { return counts_; }

private:
    // Starts the picture's worker, or finds it up to date; false when no
    // worker could be started.
    bool Start(size_t item);
    void Reap();
    void Ended(const TWorker& w, int status);

    std::vector<TItem> items_;
    const TCacheFolders& folders_;
    int jobs_;
    TProgress& progress_;
    TCounts counts_;
    std::vector<TWorker> workers_;
    int wake_[2] = {-1, -1};
    bool notWritten_ = false;
    bool stuck_ = false;  // no worker process could be started
    bool tty_ = ::isatty(STDERR_FILENO) == 1;
};

bool TFiller::Start(size_t index)
{
    const TItem& item = items_[index];
    if (CacheFileIsCurrent(folders_.Large + "/" + item.Entry.Name, item.Entry) &&
        CacheFileIsCurrent(folders_.Normal + "/" + item.Entry.Name, item.Entry)) {
        ++counts_.Current;
        return true;
    }
    // A picture that failed as it is now is not tried again.
    if (CacheFileIsCurrent(folders_.Fail + "/" + item.Entry.Name, item.Entry)) {
        ++counts_.Current;
        return true;
    }
    // The worker sets its own signal handling before it takes any signal.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Ctrl+C reaches the whole process group: the filler decides for
        // its workers, which end on its SIGTERM (or its death).
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGCHLD, SIG_DFL);
        ::close(wake_[0]);
        ::close(wake_[1]);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (::getppid() != parent) ::_exit(kNotWritten);
        ::_exit(MakeThumbnails(item, folders_));
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        // No process to spare: the picture waits until a worker ends. With
        // none at work, the run stops.
        if (workers_.empty()) {
            std::fprintf(stderr, "%sminiaro-thumbnailer: cannot start a worker process: %s\n", tty_ ? "\r\033[K" : "",
                         std::strerror(errno));
            stuck_ = true;
        }
        return false;
    }
    workers_.push_back({pid, index, Now()});
    return true;
}

void TFiller::Ended(const TWorker& w, int status)
{
    if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
        case kMade: ++counts_.Made; return;
        case kFailed: ++counts_.Failed; return;
        default:
            ++counts_.Failed;
            notWritten_ = true;
            return;
        }
    }
    // Stopped by the filler's interruption: neither made nor failed.
    if (gStopSignal && !w.TimedOut) return;
    // A worker that crashed or ran out of time: the picture failed.
    ++counts_.Failed;
    if (!WriteFailure(items_[w.Item], folders_)) notWritten_ = true;
}

void TFiller::Reap()
{
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        const auto w = std::find_if(workers_.begin(), workers_.end(), [pid](const TWorker& w) { return w.Pid == pid; });
        if (w == workers_.end()) continue;
        const TWorker ended = *w;
        workers_.erase(w);
        Ended(ended, status);
    }
}

bool TFiller::Run()
{
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    gWakeFd = wake_[1];
    struct sigaction action {
    }, oldInt {}, oldTerm {}, oldChld {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NOCLDSTOP;  // no SA_RESTART: poll wakes up
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);
    sigaction(SIGCHLD, &action, &oldChld);

    size_t next = 0;
    bool stopping = false;
    for (;;) {
        while (!gStopSignal && !notWritten_ && !stuck_ && workers_.size() < size_t(jobs_) && next < items_.size() &&
               Start(next))
            ++next;
        if (workers_.empty() && (gStopSignal || notWritten_ || stuck_ || next == items_.size())) break;
        pollfd p = {wake_[0], POLLIN, 0};
        ::poll(&p, 1, 100);
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) { }
        Reap();
        if (gStopSignal && !stopping) {
            stopping = true;
            for (const TWorker& w : workers_) ::kill(w.Pid, SIGTERM);
        }
        const double now = Now();
        for (TWorker& w : workers_)
            if (!w.TimedOut && now - w.Started > kFileTimeLimit) {
                w.TimedOut = true;
                ::kill(w.Pid, SIGTERM);
            }
        progress_.Working(counts_);
    }
    progress_.Working(counts_, true);

    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGCHLD, &oldChld, nullptr);
    gWakeFd = -1;
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (notWritten_)
        std::fprintf(stderr, "%sminiaro-thumbnailer: cannot write to the thumbnail cache \"%s\"\n",
                     tty_ ? "\r\033[K" : "", folders_.Root.c_str());
    return !notWritten_ && !stuck_;
}

// One worker per core, but no more than the memory available now holds
// at the whole budget of a job each (a folder of huge pictures must not
// drive the machine into swapping); at least one.
int DefaultJobs()
{
    int cores = 1;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = std::max(1, CPU_COUNT(&set));
    else
        cores = int(std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, 256L));
    FILE* meminfo = std::fopen("/proc/meminfo", "re");
    if (!meminfo) return cores;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, meminfo))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
    std::fclose(meminfo);
    const uint64_t perJob = hugebudget::Limit.load();
    if (kib == 0 || perJob == 0) return cores;
    return int(std::clamp<uint64_t>(kib * 1024 / perJob, 1, uint64_t(cores)));
}

std::string Absolute(const std::string& arg)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(arg, ec);
    if (ec) p = arg;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

int Usage()
{
    std::fprintf(stderr, "usage: miniaro-thumbnailer --fill-cache [--recursive] [-j JOBS] FOLDER...\n");
    return 2;
}
}  // namespace

int FillCacheMain(int argc, char** argv)
{
    bool recursive = false;
    int jobs = DefaultJobs();
    std::vector<std::string> roots;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--recursive" || a == "-r") {
            recursive = true;
        } else if (a == "-j" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 256) return Usage();
            jobs = int(n);
        } else if (a == "--") {
            for (++i; i < argc; ++i) roots.push_back(Absolute(argv[i]));
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else {
            roots.push_back(Absolute(a));
        }
    }
    if (roots.empty()) return Usage();

    const std::string cache = ThumbnailCacheFolder();
    TCacheFolders folders;
    std::string error = "there is no home folder for the thumbnail cache";
    if (cache.empty() || !PrepareCacheFolders(cache, folders, error)) {
        std::fprintf(stderr, "miniaro-thumbnailer: %s\n", error.c_str());
        return 1;
    }
    // A picture's reader may warn; nobody is there to read it.
    SetMessageSink([](const std::string&, const std::string&) {});
    SetReaderWarningHandler(ShowMessageBox);
    RegisterPictureFormats();

    const double start = Now();
    TProgress progress(::isatty(STDERR_FILENO) == 1);
    TWalker walker(recursive, folders.Root, ::isatty(STDERR_FILENO) == 1);
    walker.OnFound = [&] { progress.Finding(walker.Items.size()); };
    for (const std::string& root : roots) walker.Add(root);
    const int unreadable = walker.UnreadableFolders;

    TFiller filler(std::move(walker.Items), folders, jobs, progress);
    const bool written = filler.Run();
    progress.Clear();
    UnregisterPictureFormats();

    const TCounts& c = filler.Counts();
    std::printf("miniaro-thumbnailer: %zu pictures in %.1f s: %zu made, %zu up to date, %zu failed%s\n", c.Total,
                Now() - start, c.Made, c.Current, c.Failed,
                gStopSignal   ? ", interrupted"
                    : written ? ""
                              : ", stopped");
    std::fflush(stdout);
    if (gStopSignal) return 128 + int(gStopSignal);
    return unreadable > 0 || !written ? 1 : 0;
}
