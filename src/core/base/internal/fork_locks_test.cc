#include "core/base/internal/fork_locks.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace base_internal
}  // namespace core
