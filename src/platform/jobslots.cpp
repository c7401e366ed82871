#include "platform/jobslots.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

int gSlot = -1;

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

enum class TTry { Got, Busy, Unusable };

TTry TryAnySlot()
{
    bool usable = false;
    for (unsigned k = 0; k < JobSlotLimit(); ++k) {
        int fd = OpenLock(std::to_string(k));
        if (fd < 0) continue;
        usable = true;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            gSlot = fd;
            return TTry::Got;
        }
        ::close(fd);
    }
    return usable ? TTry::Busy : TTry::Unusable;
}

}  // namespace

unsigned JobSlotLimit()
{
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return unsigned(std::max(2L, cores));
}

void AcquireJobSlot()
{
    if (gSlot >= 0) return;
    TTry t = TryAnySlot();
    if (t != TTry::Busy) return;
    // All slots busy: the waiters queue, and only the first in the queue
    // looks for a freed slot, every few milliseconds. A lock wakes everybody
    // waiting for it when it is let go, so the queue has two stages: a
    // waiter first waits in one of 16 groups (by process id), and only the
    // first of each group waits for the head of the queue. Each turn then
    // wakes a few dozen processes of a burst, not all of them.
    int group = OpenLock("queue-" + std::to_string(::getpid() % 16));
    if (group >= 0) {
        while (::flock(group, LOCK_EX) != 0 && errno == EINTR) { }
    }
    int queue = OpenLock("queue");
    if (queue >= 0) {
        while (::flock(queue, LOCK_EX) != 0 && errno == EINTR) { }
    }
    while ((t = TryAnySlot()) == TTry::Busy) ::usleep(2000);
    if (queue >= 0) ::close(queue);
    if (group >= 0) ::close(group);
}

void ReleaseJobSlot()
{
    if (gSlot < 0) return;
    ::close(gSlot);
    gSlot = -1;
}
