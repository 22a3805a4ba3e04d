#include "core/base/internal/fork_locks.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/low_level_alloc.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace base_internal {
namespace {

std::atomic<bool> rank_lock_held{false};

void TakeRankLock() {
  bool free = false;
  while (!rank_lock_held.compare_exchange_weak(free, true, std::memory_order_acquire)) {
    free = false;
    sched_yield();
  }
}

void ReleaseRankLock() { rank_lock_held.store(false, std::memory_order_release); }

// The C library runs the fork handlers of several threads' forks at the same time; each fork's
// parent and child handlers must release what its own prepare took.
TEST_CASE("Threads forking at once each release the locks their own fork took") {
  const testing::ChildResult r = testing::RunInChild(
      [] {
        // A process of its own: the rank is free there and its registration dies with it.
        if (!RegisterForkLocks(ForkLockRank::kHeapChecker, &TakeRankLock, &ReleaseRankLock,
                               &ReleaseRankLock)) {
          _exit(2);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
              const pid_t pid = fork();
              if (pid == 0) _exit(rank_lock_held.load() ? 4 : 0);  // the child handler released it
              int status = 0;
              if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
                  WEXITSTATUS(status) != 0) {
                _exit(5);
              }
            }
          });
        }
        for (std::thread& t : threads) t.join();
        if (rank_lock_held.load()) _exit(3);
      },
      60);
  CAPTURE(r.output);
  EXPECT_FALSE(r.timed_out);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

// Uses of the lowest layer's leaf locks that any thread makes at its first contended mutex (a
// thread identity, from the freelist or the default arena) or its first log record (the unhooked
// arena): each is hammered by another thread while the process forks, and each child makes it too.
void DefaultArenaRoundTrip() { LowLevelAlloc::Free(LowLevelAlloc::Alloc(64)); }
void UnhookedArenaRoundTrip() {
  LowLevelAlloc::Free(LowLevelAlloc::AllocWithArena(64, LowLevelAlloc::UnhookedArena()));
}
void ThreadIdentityRoundTrip() {
  synchronization_internal::ReclaimThreadIdentity(synchronization_internal::CreateThreadIdentity());
}

TEST_CASE("A child forked while another thread holds a leaf lock of the lowest layer takes it") {
  constexpr int kForks = 30;
  constexpr int kChildWaitMillis = 5000;
  const struct {
    const char* name;
    void (*round_trip)();
  } cases[] = {{"default arena", &DefaultArenaRoundTrip},
               {"unhooked arena", &UnhookedArenaRoundTrip},
               {"thread identity freelist", &ThreadIdentityRoundTrip}};
  for (const auto& c : cases) {
    CAPTURE(c.name);
    const testing::ChildResult r = testing::RunInChild(
        [&c] {
          std::atomic<bool> stop{false};
          std::atomic<long> rounds{0};
          // A thread of its own: a fresh one has no identity, which its round trips make and give
          // back.
          std::thread hammer([&] {
            while (!stop.load(std::memory_order_relaxed)) {
              c.round_trip();
              rounds.fetch_add(1, std::memory_order_relaxed);
            }
          });
          for (int i = 0; i < kForks; ++i) {
            const long seen = rounds.load();
            while (rounds.load() < seen + 100) sched_yield();  // the hammer is at work
            const pid_t pid = fork();
            if (pid == 0) {
              c.round_trip();
              _exit(0);
            }
            int status = 0;
            pid_t done = 0;
            for (int ms = 0; ms < kChildWaitMillis && done == 0; ++ms) {
              done = waitpid(pid, &status, WNOHANG);
              if (done == 0) usleep(1000);
            }
            if (done == 0) {  // waits for ever for the lock: ended here, so nothing outlives us
              kill(pid, SIGKILL);
              waitpid(pid, &status, 0);
              _exit(2);
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(3);
          }
          stop.store(true);
          hammer.join();
        },
        120);
    CAPTURE(r.output);
    EXPECT_FALSE(r.timed_out);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);  // 2: a child waited for the lock for ever
  }
}

}  // namespace
}  // namespace base_internal
}  // namespace core
