// Concurrent batch jobs of one user: never more than the limit at once, and
// a slot held by a killed job is free again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/jobslots.h"
#include "testsupport.h"

namespace {

struct Shared {
    std::atomic<int> running {0};
    std::atomic<int> most {0};
    std::atomic<int> done {0};
};

TEST(JobSlots, AtMostTheLimitWorkAtOnceAndAKilledJobFreesItsSlot)
{
    testing_support::TempDir runtime;
    setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    const int limit = int(JobSlotLimit());
    ASSERT_GE(limit, 2);

    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* shared = new (mem) Shared;

    // A job that takes a slot and is killed while holding it.
    pid_t victim = fork();
    if (victim == 0) {
        AcquireJobSlot();
        pause();
        _exit(0);
    }
    usleep(100000);

    std::vector<pid_t> jobs;
    for (int i = 0; i < 3 * limit; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            AcquireJobSlot();
            int now = ++shared->running;
            int most = shared->most.load();
            while (now > most && !shared->most.compare_exchange_weak(most, now)) { }
            usleep(30000);
            --shared->running;
            ++shared->done;
            ReleaseJobSlot();
            _exit(0);
        }
        jobs.push_back(pid);
    }
    usleep(200000);
    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);
    for (pid_t pid : jobs) waitpid(pid, nullptr, 0);
    EXPECT_EQ(shared->done.load(), 3 * limit);
    EXPECT_GE(shared->most.load(), 1);
    EXPECT_LE(shared->most.load(), limit);

    // Every slot is free again, the killed job's too: limit holders at once.
    shared->running = 0;
    std::vector<pid_t> holders;
    for (int i = 0; i < limit; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            AcquireJobSlot();
            ++shared->running;
            pause();
            _exit(0);
        }
        holders.push_back(pid);
    }
    for (int wait = 0; wait < 200 && shared->running.load() < limit; ++wait) usleep(10000);
    EXPECT_EQ(shared->running.load(), limit);
    for (pid_t pid : holders) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    unsetenv("XDG_RUNTIME_DIR");
    munmap(mem, sizeof(Shared));
}

}  // namespace
