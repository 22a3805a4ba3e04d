// The overseer: sizes every pool of every thread manager, retires idle workers and joins exited
// ones.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "base/mlock_flags.h"
#include "base/proc_maps.h"
#include "core/base/internal/platform_hooks.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "thread/internal/thread_manager_internal.h"
#include "thread/thread.h"
#include "thread/watchdog.h"

// Under a debugger the limit is so large that a process halted at a breakpoint does not look like
// one with a stuck overseer. TMOverseer adds one second: 120 gives 121.
CORE_FLAG(int32_t, threadmanager_overseer_watchdog_s, IsDebuggerAttached() ? 100000000 : 120,
          "die if threadmanager overseer doesn't wake in this many secs");
CORE_FLAG(bool, threadmanager_overseer_enable_watchdog, true,
          "if true, the overseer thread of threadmanager uses a watchdog to detect its liveness. "
          "If false then the watchdog is disabled for the overseer thread. This flag is "
          "temporary. Default value is true.");

namespace thread {
namespace {

constexpr int64_t kPassMs = 1000;
constexpr int64_t kStartingEvalMs = 2;
constexpr int64_t kQuietEvalMs = 50;
constexpr int64_t kReapPeriodMs = 1000;
constexpr int64_t kIdleRetireMs = 20000;
constexpr size_t kKeptIdleWorkers = 5;
constexpr int32_t kMaxDelayMs = 1000;
constexpr int kOverseerWatchdogInitialSeconds = 300;

void TMOverseerTimeout(WatchDog* w) {
  const int64_t timeout_s = core::ToInt64Seconds(w->timeout_duration());
  LOG(ERROR) << TMOverseerTimeoutMessage(timeout_s, core::GetFlag(FLAGS_mlock_style));
  w->TimedOut();
}

class OverseerTimeoutCallback : public Callback1<WatchDog*> {
 public:
  bool IsRepeatable() const override { return true; }
  void Run(WatchDog* w) override { TMOverseerTimeout(w); }
};

// Pushes k exit items at the front of the pool's work, waking the most recently idle worker for
// each.
void PushExits(TMPool* pool, int32_t k) {
  // Counted at once, before a worker takes an item, so the next sizing already leaves these
  // workers out and does not order the same exits again.
  pool->pending_exits += k;
  for (int32_t i = 0; i < k; ++i) {
    pool->work.push_front(TMWork{});
    if (!pool->idle.empty()) {
      TMThread* t = pool->idle.back();
      pool->idle.pop_back();
      t->waiting = false;
      t->cv.Signal();
    }
  }
}

}  // namespace

std::string TMOverseerTimeoutMessage(int64_t timeout_s, const std::string& mlock_style) {
  std::string message =
      "ThreadManager overseer was not scheduled for " + std::to_string(timeout_s) + " seconds.";
  if (mlock_style != "executable") {
    message +=
        "  This usually indicates thrashing of the application's text pages, and is typically "
        "fixed with the flag -mlock_style=executable";
  }
  return message;
}

// Takes a snapshot of the pool, which the caller keeps locked, and bounds the policy's delay. With
// 10 workers created, 2 exited, 9 started and 3 blocked, num_threads is 8 and num_running 4.
void TMRunCreationPolicy(ThreadManager::Rep* rep, TMPool* pool, int64_t now_ms,
                         ThreadManagerAction* action) {
  ThreadManagerState s;
  s.num_pools = rep->num_pools;
  s.pool = pool->index;
  s.now_ms = now_ms;
  s.completed = pool->completed;
  s.queued = static_cast<int32_t>(pool->work.size());
  s.num_threads = pool->num_created - pool->num_exited;
  const int32_t blocked = pool->num_blocked.load(std::memory_order_relaxed);
  // The blocked count is an atomic read on its own and can briefly disagree with the counters
  // beside it; the clamp keeps the result from going negative.
  s.num_running = std::max(pool->num_started - pool->num_exited - blocked, 0);
  s.pending_exits = pool->pending_exits;
  s.num_creating = pool->num_creating;
  s.num_idle_workers = static_cast<int32_t>(pool->idle.size());
  s.num_blocked = blocked;
  s.created_since_kill = pool->num_created - pool->created_at_last_kill;
  *action = ThreadManagerAction();
  rep->policy->Eval(s, action);
  CHECK_GE(action->delay_ms, 0);
  CHECK_EQ(action->desired_threads >= 0 && action->create, false);
  if (action->delay_ms > kMaxDelayMs) action->delay_ms = kMaxDelayMs;
  // Without a target, a delay of 0 would make the pool due again at once, pass after pass, so it
  // becomes 1 ms. With a target, 0 is kept.
  if (action->delay_ms == 0 && action->desired_threads < 0) action->delay_ms = 1;
}

// Retires one chosen worker through its exit flag, leaving pending_exits alone. The last idle
// worker fills the gap, so the list's order changes; position must be below idle.size().
void TMKillIdleThread(TMPool* pool, size_t position) {
  TMThread* t = pool->idle[position];
  VLOG(3) << "TMKillIdleThread entry. thread_to_kill=" << static_cast<void*>(t);
  pool->idle[position] = pool->idle.back();
  pool->idle.pop_back();
  t->exit = true;
  t->waiting = false;
  t->cv.Signal();
  pool->created_at_last_kill = pool->num_created;
}

// Scans a pool at most once in just over a second (after 120000 the next can run at 121001) and
// retires at most one worker per scan, while more than five are idle.
void TMIdleScan(TMPool* pool, int64_t now_ms) {
  if (pool->last_reap_ms + kReapPeriodMs >= now_ms) return;
  pool->last_reap_ms = now_ms;
  bool retired = false;
  size_t i = 0;
  while (i < pool->idle.size()) {
    TMThread* t = pool->idle[i];
    if (t->idle_since_ms + kIdleRetireMs <= now_ms) {
      // 0 means not yet stamped. Such a worker passes the age test and is stamped here instead of
      // retired, so its 20 seconds run from this scan.
      if (t->idle_since_ms == 0) {
        t->idle_since_ms = now_ms;
      } else if (!retired && pool->idle.size() > kKeptIdleWorkers) {
        TMKillIdleThread(pool, i);
        retired = true;
        continue;  // the last worker moved into position i
      }
    }
    ++i;
  }
}

// Brings the pool's size to `desired` workers. Pool lock held.
static void ResizePool(ThreadManager::Rep* rep, TMPool* pool, int32_t desired) {
  // Workers being created count and pending exits do not, so no change is ordered twice. With 8
  // created, 1 being created, 1 exited and 2 pending exits the size is 6: a target of 8 creates 2,
  // a target of 4 pushes 2 exits.
  int32_t size = pool->num_created + pool->num_creating - pool->num_exited - pool->pending_exits;
  while (size < desired) {
    TMCreateWorker(rep, pool);
    ++size;
  }
  if (size > desired) PushExits(pool, size - desired);
}

// Returns when the pool is next due; 0 makes it due in the next pass without shortening the sleep
// before it. A true *acted makes the overseer sleep its full wait.
static int64_t EvaluatePool(ThreadManager::Rep* rep, TMPool* pool, int64_t now_ms, bool* acted) {
  int64_t next_eval_ms;
  if (rep->policy->invoke_policy_when_no_idle_thread()) {
    pool->wakeup_requested = false;
    if (!pool->work.empty() && pool->idle.empty()) {
      pool->was_quiet = false;
      const bool acted_before = *acted;
      *acted = true;
      next_eval_ms = now_ms + kStartingEvalMs;
      // The policy is asked once all created workers have started. Until then the backlog may be
      // theirs to take, so the pool is looked at again in 2 ms.
      if (pool->num_started == pool->num_created) {
        ThreadManagerAction action;
        TMRunCreationPolicy(rep, pool, now_ms, &action);
        next_eval_ms = now_ms + action.delay_ms;
        if (action.create) {
          TMCreateWorker(rep, pool);
        } else if (action.desired_threads >= 0) {
          ResizePool(rep, pool, action.desired_threads);
        } else {
          *acted = acted_before;
        }
      }
    } else {
      TMIdleScan(pool, now_ms);
      // The first quiet evaluation sets no time of its own; from the second on, a pool that stays
      // quiet is due every 50 ms.
      next_eval_ms = pool->was_quiet ? now_ms + kQuietEvalMs : 0;
      pool->was_quiet = true;
    }
    return next_eval_ms;
  }
  if (pool->work.empty() || !pool->idle.empty()) TMIdleScan(pool, now_ms);
  // With 1 idle, 1 being created, 8 started, 3 blocked, 1 exited and 1 pending exit this is 1 + 1
  // + 4 - 1 = 5. A target of 7 then creates 2; a target of 3 retires the idle worker and pushes 1
  // exit item.
  const int32_t available =
      static_cast<int32_t>(pool->idle.size()) + pool->num_creating +
      std::max(0, pool->num_started - pool->num_blocked.load(std::memory_order_relaxed) -
                      pool->num_exited) -
      pool->pending_exits;
  ThreadManagerAction action;
  TMRunCreationPolicy(rep, pool, now_ms, &action);
  // A target of 0 counts as no target here, while the branch above passes it to ResizePool.
  if (action.desired_threads < 1 || action.desired_threads == available) {
    if (action.create) {
      TMCreateWorker(rep, pool);
      *acted = true;
    }
  } else if (action.desired_threads > available) {
    for (int32_t n = available; n < action.desired_threads; ++n) TMCreateWorker(rep, pool);
  } else {
    int32_t k = available - action.desired_threads;
    while (k > 0 && !pool->idle.empty()) {
      TMKillIdleThread(pool, 0);
      --k;
    }
    if (k > 0) PushExits(pool, k);
  }
  return action.delay_ms < 1 ? now_ms + kPassMs : now_ms + action.delay_ms;
}

// Locks the manager list first, then one pool at a time. Exited workers are handed back in
// to_join, because joining them here would hold both locks during the wait.
bool TMOverseerPass(int64_t now_ms, int64_t* wake_ms, std::vector<TMThread*>* to_join) {
  TMGlobals& g = Globals();
  *wake_ms = now_ms + kPassMs;
  bool acted = false;
  core::MutexLock l(&g.mu);
  if (g.vec == nullptr) return false;
  for (ThreadManager::Rep* rep : *g.vec) {
    for (int32_t i = 0; i < rep->num_pools; ++i) {
      TMPool* pool = &rep->pools[i];
      if (pool->next_eval_ms.load(std::memory_order_relaxed) <= now_ms) {
        core::MutexLock pl(&pool->mu);
        const int64_t next = EvaluatePool(rep, pool, now_ms, &acted);
        while (!pool->exited.empty()) {
          TMThread* t = pool->exited.back();
          pool->exited.pop_back();
          pool->threads.erase(t);
          to_join->push_back(t);
        }
        pool->next_eval_ms.store(next, std::memory_order_relaxed);
      }
      const int64_t next = pool->next_eval_ms.load(std::memory_order_relaxed);
      if (next != 0 && next < *wake_ms) *wake_ms = next;
    }
  }
  return acted;
}

void TMOverseer() {
  VLOG(3) << "TMOverseer entry.";
  std::unique_ptr<WatchDog> watchdog;
  if (core::GetFlag(FLAGS_threadmanager_overseer_enable_watchdog)) {
    watchdog = std::make_unique<WatchDog>("ThreadManager overseer",
                                          core::Seconds(kOverseerWatchdogInitialSeconds));
    watchdog->SetCallback(new OverseerTimeoutCallback);
  }
  TMGlobals& g = Globals();
  std::vector<TMThread*> to_join;
  for (;;) {
    if (watchdog != nullptr) {
      watchdog->SetTimeoutDuration(
          core::Seconds(core::GetFlag(FLAGS_threadmanager_overseer_watchdog_s) + 1));
    }
    const int64_t now_ms = TMNowMs();
    int64_t wake_ms;
    const bool acted = TMOverseerPass(now_ms, &wake_ms, &to_join);
    for (TMThread* t : to_join) {
      t->thread->Join();
      // Many joins in a row could outlast the timeout, so each finished one counts as a sign of
      // life.
      if (watchdog != nullptr) watchdog->Alive();
      delete t->thread;
      delete t;
    }
    to_join.clear();
    const core::Duration wait = core::Milliseconds(std::max<int64_t>(wake_ms - now_ms, 0));
    // After a change the sleep cannot be cut short, which gives new workers time to show an
    // effect; otherwise a wakeup request ends the wait.
    if (acted) {
      CoreInternalSleepFor(wait);
      g.wakeup_mu.Lock();
    } else {
      g.wakeup_mu.Lock();
      // Tested under the lock, so a request made during the pass is not slept through.
      if (!g.wakeup_requested) g.wakeup_cv.WaitWithTimeout(&g.wakeup_mu, wait);
    }
    g.wakeup_requested = false;
    g.wakeup_mu.Unlock();
    if (watchdog != nullptr) watchdog->Alive();
  }
}

}  // namespace thread
