// Concurrent batch jobs of one user: never more than the limit at once, a
// slot held by a killed job is free again, and stopped holders hold nobody
// up for long.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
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
    // A queue that moves keeps its waiters, however short their patience.
    SetJobSlotPatience(0.2);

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
    SetJobSlotPatience(30);
}

// A process's voluntary context switches: one for each time it slept.
long Sleeps(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// With every slot held by a stopped job (SIGSTOP, a suspended terminal), a
// waiter sleeps rather than polls, and goes ahead once it has waited its
// patience with no job taking a slot.
TEST(JobSlots, StoppedHoldersHoldAWaiterUpOnlyForAWhile)
{
    testing_support::TempDir runtime;
    setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    const int limit = int(JobSlotLimit());
    std::vector<pid_t> holders;
    for (int i = 0; i < limit; ++i) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            AcquireJobSlot();
            (void)!write(ready[1], "x", 1);
            raise(SIGSTOP);
            pause();
            _exit(0);
        }
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        close(ready[1]);
        holders.push_back(pid);
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t waiter = fork();
    if (waiter == 0) {
        SetJobSlotPatience(3);
        AcquireJobSlot();
        _exit(0);
    }
    usleep(1500000);
    // Half way: it has slept a few times, not hundreds.
    const long sleeps = Sleeps(waiter);
    EXPECT_GE(sleeps, 0);
    EXPECT_LT(sleeps, 40);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(waiter, &status, WNOHANG) == 0; ++i) usleep(50000);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (waitpid(waiter, &status, WNOHANG) == 0) {
        ADD_FAILURE() << "the waiter still waits after " << waited << " s";
        kill(waiter, SIGKILL);
        waitpid(waiter, nullptr, 0);
    } else {
        EXPECT_GE(waited, 2.9);
        EXPECT_LT(waited, 8.0);
    }
    for (pid_t pid : holders) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
