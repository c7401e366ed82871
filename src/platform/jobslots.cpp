#include "platform/jobslots.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

int gSlot = -1;
// How long a waiter waits while no job takes a slot before it goes ahead.
double gPatience = 30.0;

// The lock file's path: private to the user in the runtime folder, named
// with the user id in the shared temporary folder.
std::string LockPath(const std::string& what)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    if (runtime && *runtime && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
        return std::string(runtime) + "/miniaro-job-" + what + ".lock";
    return "/tmp/miniaro-job-" + std::to_string(::getuid()) + "-" + what + ".lock";
}

// Opens a lock file of ours; -1 when it cannot be opened or belongs to
// somebody else (whose lock we must not wait on).
int OpenLock(const std::string& what)
{
    int fd = ::open(LockPath(what).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A taken slot's lock file has the time it was taken as its time of change,
// which tells waiters whether the jobs move on.
void Take(int fd)
{
    gSlot = fd;
    ::futimens(fd, nullptr);
}

enum class TTry { Got, Busy, Unusable };

TTry TryAnySlot()
{
    bool usable = false;
    for (unsigned k = 0; k < JobSlotLimit(); ++k) {
        int fd = OpenLock(std::to_string(k));
        if (fd < 0) continue;
        usable = true;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            Take(fd);
            return TTry::Got;
        }
        ::close(fd);
    }
    return usable ? TTry::Busy : TTry::Unusable;
}

double Now()
{
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Whether a waiter that began at start should stop waiting: it has waited
// its patience, and no job has taken a slot for as long (the holders are
// stopped, or stuck). A queue that moves keeps its waiters waiting, however
// long it is.
bool Stuck(double start)
{
    const double now = Now();
    if (now - start < gPatience) return false;
    for (unsigned k = 0; k < JobSlotLimit(); ++k) {
        struct stat st;
        if (::stat(LockPath(std::to_string(k)).c_str(), &st) != 0) continue;
        const double taken = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
        if (now - taken < gPatience) return false;
    }
    return true;
}

// The interval at which a waiter looks at the clock.
double Tick()
{
    return std::clamp(gPatience / 4, 0.05, 5.0);
}

// While it lives, a timer interrupts a blocking flock (EINTR) at every tick,
// so that a waiter can look at the clock.
class TTicker {
public:
    TTicker()
    {
        struct sigaction sa { };
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the call is interrupted
        ::sigaction(SIGALRM, &sa, &oldAction_);
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        ::sigprocmask(SIG_UNBLOCK, &alarm, &oldMask_);
        const double tick = Tick();
        struct itimerval it { };
        it.it_interval.tv_sec = time_t(tick);
        it.it_interval.tv_usec = suseconds_t((tick - double(time_t(tick))) * 1e6);
        it.it_value = it.it_interval;
        ::setitimer(ITIMER_REAL, &it, &oldTimer_);
    }
    ~TTicker()
    {
        ::setitimer(ITIMER_REAL, &oldTimer_, nullptr);
        ::sigaction(SIGALRM, &oldAction_, nullptr);
        ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    }
    TTicker(const TTicker&) = delete;
    TTicker& operator=(const TTicker&) = delete;

private:
    struct sigaction oldAction_ { };
    sigset_t oldMask_ {};
    struct itimerval oldTimer_ { };
};

// Takes the lock of fd, waiting until it is free or the jobs are stuck;
// false when it stopped waiting.
bool LockUnlessStuck(int fd, double start)
{
    if (fd < 0) return true;
    for (;;) {
        if (Stuck(start)) return false;
        if (::flock(fd, LOCK_EX) == 0) return true;
        if (errno != EINTR) return true;  // no lock to wait on: go on
    }
}

// The head of the queue waits for a slot: the slot's lock files are kept
// open, and it sleeps until one of them is closed (a job ending, or killed)
// and tries them again; it wakes at every tick as well, to look at the
// clock, and where the system cannot watch files for it.
void WaitForSlot(double start)
{
    std::vector<int> fds;
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    for (unsigned k = 0; k < JobSlotLimit(); ++k) {
        const std::string what = std::to_string(k);
        // Watched before the first try: a slot let go after it is noticed.
        if (watch >= 0) ::inotify_add_watch(watch, LockPath(what).c_str(), IN_CLOSE_WRITE);
        int fd = OpenLock(what);
        if (fd >= 0) fds.push_back(fd);
    }
    auto tryAll = [&] {
        for (int& fd : fds) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                Take(fd);
                fd = -1;
                return true;
            }
        }
        return false;
    };
    bool got = tryAll();
    while (!got && !fds.empty() && !Stuck(start)) {
        struct pollfd p { };
        p.fd = watch;
        p.events = POLLIN;
        const bool woken = ::poll(&p, watch >= 0 ? 1 : 0, watch >= 0 ? int(Tick() * 1000) : 50) > 0;
        char events[4096];
        while (watch >= 0 && ::read(watch, events, sizeof events) > 0) { }
        got = tryAll();
        // The system tells of a closed file just before it lets go of the
        // file's lock: after a wake-up, a few more tries within some
        // milliseconds.
        for (useconds_t pause = 250; woken && !got && pause <= 32000; pause *= 2) {
            ::usleep(pause);
            got = tryAll();
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    if (watch >= 0) ::close(watch);
}

}  // namespace

unsigned JobSlotLimit()
{
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return unsigned(std::max(2L, cores));
}

void SetJobSlotPatience(double seconds)
{
    gPatience = seconds;
}

void AcquireJobSlot()
{
    if (gSlot >= 0) return;
    TTry t = TryAnySlot();
    if (t != TTry::Busy) return;
    // All slots busy: the waiters queue, and only the first in the queue
    // waits for a freed slot. A lock wakes everybody waiting for it when it
    // is let go, so the queue has two stages: a waiter first waits in one of
    // 16 groups (by process id), and only the first of each group waits for
    // the head of the queue. Each turn then wakes a few dozen processes of a
    // burst, not all of them. A waiter that finds the jobs stuck goes ahead
    // without a slot.
    const double start = Now();
    TTicker ticker;
    int group = OpenLock("queue-" + std::to_string(::getpid() % 16));
    int queue = -1;
    if (LockUnlessStuck(group, start)) {
        queue = OpenLock("queue");
        if (LockUnlessStuck(queue, start)) WaitForSlot(start);
    }
    if (queue >= 0) ::close(queue);
    if (group >= 0) ::close(group);
}

void ReleaseJobSlot()
{
    if (gSlot < 0) return;
    ::close(gSlot);
    gSlot = -1;
}
