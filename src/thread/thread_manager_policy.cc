/*
 * Works out a pool's target size from its backlog and its completion rate, with a separate history
 * for each pool. Eval measures the rate since the start of the previous window and lets the first
 * matching rule choose the target and the delay. It then closes the current window if that is too
 * old, moving its figures into the prev fields that later calls compare with, so calls must come
 * in time order.
 */
#include "thread/thread_manager_policy.h"

#include <stdio.h>

#include <algorithm>

#include "core/log/log.h"

namespace thread {
namespace {

constexpr int32_t kMaxWindowMs = 640;
constexpr int64_t kStallMs = 2000;
constexpr int64_t kRateScale = 1000000;  // completions per 1000 seconds from per-millisecond
constexpr int32_t kDefaultDelayMs = 200;
constexpr int32_t kFastDelayMs = 1;

}  // namespace

std::string StateSummary(const ThreadManagerState& state, int64_t rate, const char* reason) {
  char buf[256];
  snprintf(buf, sizeof buf, "%d/%d  queue %d  threads %d  rate %d  %s\n", state.pool,
           state.num_pools, state.queued, state.num_threads, static_cast<int>(rate), reason);
  return buf;
}

ThreadManagerPolicy* DefaultThreadManagerPolicy(int (*num_cpus)()) {
  return new ThreadManagerPolicyDefault(num_cpus);
}

void ThreadManagerPolicyDefault::Eval(const ThreadManagerState& s, ThreadManagerAction* action) {
  if (history_.size() < static_cast<size_t>(s.num_pools)) history_.resize(s.num_pools);
  PerPoolHistory& h = history_[s.pool];

  int64_t rate = 0;
  // The guard also keeps the divisor above zero. 1000 completions in 1100 ms give 909090; the
  // scale keeps slow rates from rounding down to 0.
  if (s.now_ms > h.prev_start_ms) {
    rate = (s.completed - h.prev_completed) * kRateScale / (s.now_ms - h.prev_start_ms);
  }
  // The threshold moves when the pool reaches a new peak. With 16 threads, 4 CPUs and 2 pools the
  // floor is 4 and the threshold 16 - 2 = 14.
  if (h.max_threads < s.num_threads || h.fast_threshold == 0) {
    h.max_threads = s.num_threads;
    const int cpus = num_cpus_();
    const int32_t floor = (2 * cpus + s.num_pools - 1) / s.num_pools;
    h.fast_threshold = std::max(s.num_threads - s.num_threads / 8, floor);
  }
  action->create = false;
  // The same sum as ResizePool's size, so leaving it as it is asks for no change.
  action->desired_threads = s.num_creating + s.num_threads - s.pending_exits;
  action->delay_ms = kDefaultDelayMs;
  // The clock restarts as long as the rate is 0 and the previous window's was not, so the two
  // seconds count from the last such evaluation.
  if ((rate == 0 && h.prev_rate != 0) || h.stall_since_ms == 0) h.stall_since_ms = s.now_ms;

  const char* reason;
  int64_t logged_rate = rate;
  const bool nothing_free = s.num_idle_workers == 0 && s.num_creating == 0;
  if (s.queued == 0) {
    reason = "nothing waiting; no new threads";
  } else if (s.num_threads < h.fast_threshold) {
    action->desired_threads += 1;
    action->delay_ms = kFastDelayMs;
    reason = "fast thread creation";
  } else if (h.prev_threads < s.num_threads && rate > h.prev_rate + (h.prev_rate >> 8)) {
    action->desired_threads += 1;
    action->delay_ms = s.created_since_kill >> 4;
    reason = "adding threads increases rate";
  } else if (s.num_threads < h.prev_threads && rate < h.prev_rate - (h.prev_rate >> 8)) {
    action->desired_threads += 1;
    action->delay_ms = s.created_since_kill << 4;
    reason = "removing threads decreases rate";
  } else if (rate == 0 && nothing_free && s.num_running == 0) {
    action->desired_threads += 1;
    action->delay_ms = s.created_since_kill >> 4;
    reason = "likely deadlock---create thread";
    logged_rate = 0;
  } else if (rate == 0 && nothing_free && h.stall_since_ms + kStallMs < s.now_ms) {
    action->desired_threads += 1;
    action->delay_ms = s.created_since_kill >> 3;
    reason = "potential deadlock---create thread";
    logged_rate = 0;
  } else if (rate == 0 && nothing_free) {
    reason = "potential deadlock---no action yet";
    logged_rate = 0;
  } else {
    reason = " no action";
  }
  last_reason_ = reason;
  VLOG(3) << StateSummary(s, logged_rate, reason);

  if (s.now_ms - h.start_ms > h.window_ms) {
    h.prev_rate = h.rate;
    h.prev_start_ms = h.start_ms;
    h.prev_completed = h.start_completed;
    h.prev_threads = h.start_threads;
    h.rate = rate;
    h.start_ms = s.now_ms;
    h.start_completed = s.completed;
    h.start_threads = s.num_threads;
    if (h.window_ms < kMaxWindowMs) h.window_ms *= 2;
  }
}

}  // namespace thread
