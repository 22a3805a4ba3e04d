/*
 * Keeps watchdogs in a shared vector and judges their age against one cached clock value instead
 * of the current time. A check has two phases: under dogs_lock_ it marks late watchdogs and copies
 * what their callbacks need, then it runs the callbacks unlocked and takes the lock again to clear
 * the marks. The destructor waits on those marks, which ties an object's lifetime to the running
 * batch. A late watchdog without a callback leaves this path: its message is logged, stacks are
 * dumped, a crash reason is recorded from the stuck thread, and the process ends.
 */
#include "thread/watchdog.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/proc_maps.h"
#include "base/stack_trace_dump.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/sysinfo.h"
#include "core/debugging/stacktrace.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/time/clock.h"
#include "thread/context.h"
#include "thread/stack_dump.h"
#include "thread/thread.h"
#include "thread/timed_call.h"

core::Mutex WatchDog::dogs_lock_;
std::vector<WatchDog*>* WatchDog::dogs_ = nullptr;
// Gives each watchdog an id apart from its slot, because slots change hands when another watchdog
// is destroyed; the first gets 1.
int WatchDog::generation_count_ = 0;
bool WatchDog::check_in_progress_ = false;
std::atomic<int64_t> WatchDog::cached_time_ns_{0};

namespace {

// An expired watchdog is reported this long after its timeout.
constexpr core::Duration kExpiryGrace = core::Seconds(4);
// Room for 455 characters and the terminator; a very long watchdog name pushes the status part out
// of the message.
constexpr size_t kMessageBytes = 456;
constexpr size_t kKernelStackBytes = 1024;
constexpr int kStackDumpTimeoutMs = 10000;
constexpr int kCrashReasonTimeoutMs = 5000;
// Where the crash reason of a stuck thread says the process failed.
constexpr const char* kCrashFile = "thread/watchdog.cc";
// A constant, not __LINE__, so edits to this file do not shift it; watchdog_expiry_test.cc matches
// the text thread/watchdog.cc:378.
constexpr int kCrashLine = 378;
constexpr int kCrashStackDepth = 128;

int64_t NowNanos() { return core::ToUnixNanos(core::Now()); }

// Timeouts are kept in nanoseconds; an infinite one saturates to the largest count and comes back
// infinite.
int64_t TimeoutToNanos(core::Duration timeout) { return core::ToInt64Nanoseconds(timeout); }
core::Duration TimeoutFromNanos(int64_t ns) {
  if (ns == std::numeric_limits<int64_t>::max()) return core::InfiniteDuration();
  return core::Nanoseconds(ns);
}

// The crash reason is filled inside the stuck thread's signal handler: one record per process.
base::CrashReason stuck_thread_reason;

}  // namespace

WatchDog::WatchDog(const char* name, core::Duration timeout)
    : WatchDog(std::string(name), timeout) {}

WatchDog::WatchDog(const std::string& name, core::Duration timeout)
    : last_alive_ns_(NowNanos()),
      tid_(core::base_internal::GetTID()),
      pthread_(pthread_self()),
      name_(name),
      timeout_ns_(TimeoutToNanos(timeout)) {
  CHECK(timeout >= core::Seconds(1));
  // Alive copies the cached time, so it must be set before the first check. Left at 0, an early
  // Alive would record 1970 as the last sign of life, and the watchdog would look long expired.
  cached_time_ns_.store(last_alive_ns_.load(), std::memory_order_relaxed);
  InitMigrationWatchdogAdjust();
  // Registration comes last, so a check on another thread finds the members above already set.
  core::MutexLock l(&dogs_lock_);
  if (dogs_ == nullptr) dogs_ = new std::vector<WatchDog*>;
  dogs_index_ = static_cast<int>(dogs_->size());
  dogs_->push_back(this);
  generation_ = ++generation_count_;
}

WatchDog::~WatchDog() {
  core::MutexLock l(&dogs_lock_);
  // A callback running for this watchdog on another thread finishes first; one running on this
  // thread is the caller (a callback destroying its own watchdog).
  struct Waiter {
    WatchDog* dog;
    pid_t self;
  } waiter{this, core::base_internal::GetTID()};
  // Await gives up dogs_lock_ while waiting, which lets RunCallbacks take it and clear the mark.
  // Marks are cleared only after the whole batch has run, so this can also wait for other
  // watchdogs' callbacks; a callback must not block on a thread that is destroying a watchdog of
  // the same batch.
  dogs_lock_.Await(core::Condition(
      +[](Waiter* w) {
        return w->dog->handling_thread_ == 0 || w->dog->handling_thread_ == w->self;
      },
      &waiter));
  // The index is read only after the wait, since another watchdog's removal may have changed it
  // meanwhile.
  CHECK((*dogs_)[static_cast<size_t>(dogs_index_)] == this) << "Watchdog " << this << " not found";
  WatchDog* last = dogs_->back();
  (*dogs_)[static_cast<size_t>(dogs_index_)] = last;
  // Removal fills the gap with the last entry: with slots 0, 1 and 2, destroying slot 0 moves the
  // watchdog in slot 2 to slot 0. If this watchdog is itself the last, the move changes nothing,
  // and its index is reset only afterwards.
  last->dogs_index_ = dogs_index_;
  dogs_->pop_back();
  dogs_index_ = -1;
}

void WatchDog::SetCallback(Callback1<WatchDog*>* callback) {
  CHECK(callback == nullptr || callback->IsRepeatable()) << "callback should be NULL or repeatable";
  // Declared before the lock, so after the swap the previous callback is released once dogs_lock_
  // has been dropped, and its destructor may use watchdogs.
  std::shared_ptr<Callback1<WatchDog*>> owned(callback);
  core::MutexLock l(&dogs_lock_);
  callback_.swap(owned);
}

core::Duration WatchDog::SetTimeoutDuration(core::Duration timeout) {
  // Looser than the constructor: timeouts below one second are accepted here.
  CHECK(timeout > core::ZeroDuration());
  const int64_t old = timeout_ns_.exchange(TimeoutToNanos(timeout));
  const int64_t now = NowNanos();
  last_alive_ns_.store(now, std::memory_order_relaxed);
  cached_time_ns_.store(now, std::memory_order_relaxed);
  return TimeoutFromNanos(old);
}

core::Duration WatchDog::timeout_duration() const {
  return TimeoutFromNanos(timeout_ns_.load(std::memory_order_relaxed));
}

void WatchDog::Alive() {
  // The first call moves the binding from the constructing thread to the caller. Later calls from
  // other threads refresh the time but not the ids, so the stack dump and crash reason still aim
  // at the first caller.
  if (!has_thread_.load(std::memory_order_relaxed)) {
    tid_.store(core::base_internal::GetTID(), std::memory_order_relaxed);
    pthread_.store(pthread_self(), std::memory_order_relaxed);
    has_thread_.store(true, std::memory_order_relaxed);
  }
  last_alive_ns_.store(cached_time_ns_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  paused_.store(false, std::memory_order_relaxed);
}

WatchDog::WatchDogState WatchDog::State() const {
  return WatchDogState{core::FromUnixNanos(last_alive_ns_.load(std::memory_order_relaxed)),
                       timeout_duration()};
}

void WatchDog::CheckAlive() {
  // Lives outside the locked block so that callbacks whose last owner is this list are destroyed
  // without dogs_lock_ held.
  std::vector<DogCall> calls;
  {
    core::MutexLock l(&dogs_lock_);
    if (dogs_ == nullptr) return;
    check_in_progress_ = true;
    CheckTimeout(&calls);
    check_in_progress_ = false;
  }
  RunCallbacks(&calls);
  // The shared owners of the callbacks go with `calls`.
}

void WatchDog::CheckTimeout(std::vector<DogCall>* calls) {
  // This is the time stored by the previous check, the same value Alive hands out, so a thread
  // that called Alive since then has age zero however late this check runs.
  int64_t now_ns = cached_time_ns_.load(std::memory_order_relaxed);
  if (now_ns == 0) now_ns = NowNanos();
  const core::Time now = core::FromUnixNanos(now_ns);
  const pid_t self = core::base_internal::GetTID();
  for (size_t i = 0; i < dogs_->size(); ++i) {
    WatchDog* dog = (*dogs_)[i];
    if (dog->paused()) continue;
    // In core::Time, which saturates: an infinite timeout never expires.
    const core::Time deadline =
        core::FromUnixNanos(dog->last_alive_ns_.load(std::memory_order_relaxed)) +
        dog->timeout_duration() + kExpiryGrace;
    // With a 1 s timeout, last alive 100 and checks at 103, 106 and 109, the times compared are
    // 100, 103 and 106; only 106 passes the deadline of 105, so expiry shows at 109. A watchdog
    // already marked is skipped, which keeps overlapping checks from running its callback twice.
    if (deadline >= now || dog->handling_thread_ != 0) continue;
    // Called with dogs_lock_ held, so nothing on the fatal path may take that lock. Callbacks
    // collected earlier in this pass never run.
    if (dog->callback_ == nullptr) dog->TimedOut();  // does not return
    dog->handling_thread_ = self;
    // The shared owner keeps the callback alive through its run even if SetCallback replaces it or
    // the watchdog is destroyed.
    calls->push_back(DogCall{dog, static_cast<int>(i), dog->generation_, dog->callback_});
  }
  cached_time_ns_.store(NowNanos(), std::memory_order_relaxed);
}

void WatchDog::RunCallbacks(std::vector<DogCall>* calls) {
  if (calls->empty()) return;
  const int64_t now = cached_time_ns_.load(std::memory_order_relaxed);
  // Runs without dogs_lock_, because a callback that deletes its watchdog enters the destructor,
  // which takes that lock.
  for (DogCall& call : *calls) call.callback->Run(call.dog);
  // A callback may have destroyed its watchdog: find each one again, by index and generation,
  // and touch it only while it is still registered.
  core::MutexLock l(&dogs_lock_);
  for (const DogCall& call : *calls) {
    WatchDog* dog = nullptr;
    // The slot alone is not enough: after a removal it may hold a different watchdog, which the
    // generation reveals. The scan below then finds one that moved to another slot.
    if (static_cast<size_t>(call.index) < dogs_->size() &&
        (*dogs_)[static_cast<size_t>(call.index)]->generation_ == call.generation) {
      dog = (*dogs_)[static_cast<size_t>(call.index)];
    } else {
      for (WatchDog* d : *dogs_) {
        if (d->generation_ == call.generation) dog = d;
      }
    }
    if (dog == nullptr) continue;
    // Restarts the count from this check, so a thread that stays stuck triggers the callback again
    // only after another timeout plus grace.
    dog->last_alive_ns_.store(now, std::memory_order_relaxed);
    dog->handling_thread_ = 0;
  }
}

int WatchDog::PrintStatusInternal(char* buf, size_t size, const WatchDogState& state) const {
  // Uses the real time, not the cached one, so the printed age can exceed the age the check
  // judged: 9 s, not 6 s, in the example in CheckTimeout.
  const core::Time now = core::Now();
  const time_t last_seconds = static_cast<time_t>(core::ToUnixSeconds(state.last_alive));
  struct tm local;
  localtime_r(&last_seconds, &local);
  const int64_t cached = cached_time_ns_.load(std::memory_order_relaxed);
  // Returns snprintf's count, which may exceed the space given; PrintExpirationMessage clamps it.
  return snprintf(buf, size,
                  "Thread id %d last called Alive() %ds ago (%02d:%02d:%02d); timeout is %ds; "
                  "cached_time_diff=%dms\n",
                  tid_.load(std::memory_order_relaxed),
                  static_cast<int>(core::ToInt64Seconds(now - state.last_alive)), local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(core::ToInt64Seconds(state.timeout)),
                  static_cast<int>(core::ToInt64Milliseconds(now - core::FromUnixNanos(cached))));
}

int WatchDog::PrintExpirationMessage(char* buf, size_t size, const WatchDogState& state) const {
  int n = snprintf(buf, size, "Watchdog: %s (pthread id: %lx, tid: %u) expired; ", name_.c_str(),
                   static_cast<unsigned long>(pthread_.load(std::memory_order_relaxed)),
                   static_cast<unsigned>(tid_.load(std::memory_order_relaxed)));
  if (n < 0) return n;
  if (static_cast<size_t>(n) >= size) return static_cast<int>(size) - 1;
  const int m = PrintStatusInternal(buf + n, size - static_cast<size_t>(n), state);
  // If the status is cut, the sum is clamped to what fits: 60 + 500 in a 456-byte buffer gives
  // 455. A failed status keeps the first part's length.
  return m < 0 ? n : std::min(n + m, static_cast<int>(size) - 1);
}

void WatchDog::TimedOut() {
  char message[kMessageBytes];
  PrintExpirationMessage(message, sizeof message, State());
  // Logged before any stack is gathered, so the message is out even if that work stalls.
  RAW_LOG(ERROR, "%s", message);
  PrintStackTrace();
  // Must precede the crash reason, which keeps a pointer into this string rather than a copy.
  last_expiration_message_ = message;
  SetCrashReasonFromStuckThread();
  LOG(FATAL) << message;
}

void WatchDog::PrintStackTrace() {
  const pid_t tid = tid_.load(std::memory_order_relaxed);
  std::string kernel_stack;
  // Read before the user stack is gathered, so that work cannot alter what it shows; printed last.
  const int kernel_bytes = ReadProcFileToString("/proc/%d/stack", tid, kKernelStackBytes,
                                                &kernel_stack);
  RAW_LOG(ERROR, "Stack trace of thread %d:", tid);
  struct Filter {
    pid_t tid;
    bool found;
  } filter{tid, false};
  Thread_ProcessStackTracesArg arg;
  arg.filter = [](void* p, LiveThread* t) {
    auto* f = static_cast<Filter*>(p);
    if (LiveThread_OS_TID(t) != f->tid) return false;
    // Set on a match, not on a captured trace, so the closing line can say done even when no user
    // stack was printed.
    f->found = true;
    return true;
  };
  arg.filter_arg = &filter;
  arg.per_thread = [](void*, LiveThread*, const StackTrace* trace) {
    if (trace != nullptr) {
      base::DumpPCAndStackTrace(nullptr, trace->pcs, trace->depth, base::DebugWriteToStderr,
                                nullptr);
    }
  };
  arg.timeout_ms = kStackDumpTimeoutMs;
  arg.signal_safe = false;
  const int failures = Thread_ProcessStackTraces(arg);
  if (filter.found) {
    RAW_LOG(ERROR, "Stack dump of thread %d done.", tid);
  } else {
    RAW_LOG(ERROR, "Thread %d not found.", tid);
  }
  if (failures > 0) base::DebugWriteToStderr("Unable to extract user stack.\n", nullptr);
  if (kernel_bytes >= 0) {
    base::DebugWriteToStderr("Kernel stack is:\n", nullptr);
    base::DebugWriteToStderr(kernel_stack.c_str(), nullptr);
  } else {
    base::DebugWriteToStderr("Kernel stack unavailable.\n", nullptr);
  }
}

void WatchDog::SetCrashReasonFromStuckThread() {
  struct Target {
    pthread_t pthread;
    const char* message;
  } target{pthread_.load(std::memory_order_relaxed), last_expiration_message_.c_str()};
  const int failures = Thread_ForEach(
      [](void* p, LiveThread* t) {
        // Matches by pthread handle, whereas PrintStackTrace matches by kernel thread id; Alive
        // binds both together.
        return pthread_equal(LiveThread_Pthread_TID(t), static_cast<Target*>(p)->pthread) != 0;
      },
      &target,
      [](void* p, const void*, LiveThread*) {
        // Runs inside the stuck thread's signal handler: no allocation, no lock.
        const base::Context* context = base::CurrentTraceContextNoAlloc();
        if (context != nullptr) {
          RAW_LOG(INFO, "stuck thread TraceContext: global_id = 0x%016lx, rpc_id = 0x%016lx",
                  static_cast<unsigned long>(context->global_id),
                  static_cast<unsigned long>(context->rpc_id));
        }
        // The record has static storage because its address is handed on and must stay valid after
        // this handler returns.
        base::CrashReason& r = stuck_thread_reason;
        r.file = kCrashFile;
        r.line = kCrashLine;
        r.message = static_cast<Target*>(p)->message;
        r.depth = core::GetStackTrace(r.stack, kCrashStackDepth, 0);
        r.trace = context;
        base::SetCrashReason(&r);
      },
      &target, kCrashReasonTimeoutMs);
  if (failures > 0) RAW_LOG(ERROR, "Encountered %d failures while iterating over threads.", failures);
}
