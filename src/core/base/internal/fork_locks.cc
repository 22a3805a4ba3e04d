#include "core/base/internal/fork_locks.h"

#include <pthread.h>

#include <atomic>

namespace core {
namespace base_internal {
namespace {

constexpr int kForkLockRanks = static_cast<int>(ForkLockRank::kCount);

struct ForkLockHandlers {
  std::atomic<bool> claimed{false};
  std::atomic<bool> ready{false};
  void (*prepare)() = nullptr;
  void (*parent)() = nullptr;
  void (*child)() = nullptr;
};

constinit ForkLockHandlers fork_lock_handlers[kForkLockRanks];
// The ranks whose prepare ran in the calling thread's fork. The C library runs the handlers of
// forks in several threads at the same time (it drops its own lock around each handler), and
// runs a fork's parent handlers in the thread that forked and its child handlers in the child's
// copy of that thread: one record per thread keeps each fork's releases to its own locks.
constinit thread_local unsigned fork_lock_ranks_prepared = 0;

void PrepareForkLocks() {
  fork_lock_ranks_prepared = 0;
  for (int r = 0; r < kForkLockRanks; ++r) {
    if (!fork_lock_handlers[r].ready.load(std::memory_order_acquire)) continue;
    fork_lock_handlers[r].prepare();
    fork_lock_ranks_prepared |= 1u << r;
  }
}

void ReleaseForkLocksInParent() {
  for (int r = kForkLockRanks - 1; r >= 0; --r) {
    if ((fork_lock_ranks_prepared & (1u << r)) != 0) fork_lock_handlers[r].parent();
  }
}

void ReleaseForkLocksInChild() {
  for (int r = kForkLockRanks - 1; r >= 0; --r) {
    if ((fork_lock_ranks_prepared & (1u << r)) != 0) fork_lock_handlers[r].child();
  }
}

// Among the static initialisers (pthread_atfork may allocate, so not from inside a hook).
[[maybe_unused]] const int fork_locks_installed =
    pthread_atfork(&PrepareForkLocks, &ReleaseForkLocksInParent, &ReleaseForkLocksInChild);

}  // namespace

bool RegisterForkLocks(ForkLockRank rank, void (*prepare)(), void (*parent)(), void (*child)()) {
  const int r = static_cast<int>(rank);
  if (r < 0 || r >= kForkLockRanks) return false;
  ForkLockHandlers& h = fork_lock_handlers[r];
  if (h.claimed.exchange(true, std::memory_order_acq_rel)) return false;
  h.prepare = prepare;
  h.parent = parent;
  h.child = child;
  h.ready.store(true, std::memory_order_release);
  return true;
}

}  // namespace base_internal
}  // namespace core
