/*
 * Keeps workers that have finished a job parked by stack-size class for reuse, and lets surplus
 * ones go. A worker loops in Run: it takes a job from a channel, runs it and parks through
 * TryAddIdleThread; TryGetIdleThread makes it active again, and PostWork or Exit then sends it a
 * message. Parking may start the reaper, which runs ReleasePass under `lock_` and sleeps on `cv_`
 * under `mu_`. Shutdown keeps an order: refuse parking, send idle threads away, wait for
 * `registered_` to reach zero, stop the reaper.
 */
#include "thread/fiber/internal/fiber_thread_pool.h"

#include <algorithm>

#include "core/base/internal/raw_logging.h"
#include "core/log/check.h"
#include "core/time/clock.h"
#include "thread/fiber/select.h"

// Used in two ways: the reaper starts once the idle threads of all classes together reach this
// number, while a release pass leaves up to this many in each class.
VORNEL_DEFINE_int32(switchto_domain_min_idle_threads, 50,
                    "smallest number of idle threads we'll have waiting. We won't let any thread "
                    "die of old age if we have this few available.");
VORNEL_DEFINE_int64(switchto_domain_idle_thread_timeout_ms, 60000,
                    "Time an idle thread should be left cached waiting for newly spawned work.");
VORNEL_DEFINE_int64(switchto_domain_idle_thread_death_interval_ms, 100,
                    "Time the fiber thread reaper sleeps between releasing aged-out idle threads, "
                    "so that thread destruction is rate-limited.");
VORNEL_DEFINE_int64(fiber_thread_reaper_cooldown_ms, 5000,
                    "If our thread reaper notices that it has not reclaimed any threads in a while, "
                    "it will wait this long before destroying itself. Platforms where threads are "
                    "costly to start may want a longer wait, so that a burst of work that comes "
                    "back soon finds its threads still cached.");

namespace thread {

namespace {

// The pool's flags may be changed while its threads run (tests tune them for a pool that is
// already working): they are read with relaxed atomic loads, and written with atomic stores.
template <typename T>
T ReadFlag(const T& flag) {
  return __atomic_load_n(&flag, __ATOMIC_RELAXED);
}

}  // namespace

namespace internal {

int StackSizeToStackSizeClass(uint64_t n) {
  // Subtracting one first puts an exact power of two in its own class: 4096 gives m = 4095, 52
  // leading zeros and class 0, while 4097 gives 51 and class 1. Zero is handled apart because
  // __builtin_clzll(0) is undefined.
  const uint64_t m = n - 1;
  const int leading_zeros = m == 0 ? 64 : __builtin_clzll(m);
  return 52 - leading_zeros;
}

uint64_t StackSizeClassToStackSize(int c) { return uint64_t{1} << (c + 12); }

int InternalRequestedStackSizeToStackSizeClass(uint64_t requested, uint64_t default_size) {
  uint64_t size = requested != 0 ? requested : default_size;
  if (size == 0) size = kDefaultStackSize;
  // The clamp keeps the class within 0 to 18, so that it can index the pool's per-class array. A
  // request of 100000 bytes lies between 2^16 and 2^17 and gets class 5, which stands for 131072
  // bytes.
  size = std::clamp(size, kMinFiberStackSize, kMaxFiberStackSize);
  return StackSizeToStackSizeClass(size);
}

}  // namespace internal

int CommonFiberThread::StackSizeClass() const {
  return internal::InternalRequestedStackSizeToStackSizeClass(options().stack_size(), 0);
}

void FiberThreadList::PushFront(CommonFiberThread* t) {
  t->list_ = this;
  t->prev_ = nullptr;
  t->next_ = front;
  if (front != nullptr) {
    front->prev_ = t;
  } else {
    back = t;
  }
  front = t;
}

void FiberThreadList::PushBack(CommonFiberThread* t) {
  t->list_ = this;
  t->next_ = nullptr;
  t->prev_ = back;
  if (back != nullptr) {
    back->next_ = t;
  } else {
    front = t;
  }
  back = t;
}

void FiberThreadList::Remove(CommonFiberThread* t) {
  // Unlinking through the wrong list would move that list's ends, hence the fatal check. It also
  // catches a second removal, since `list_` is cleared below.
  RAW_CHECK(t->list_ == this, "thread is not on this list");
  if (t->prev_ != nullptr) {
    t->prev_->next_ = t->next_;
  } else {
    front = t->next_;
  }
  if (t->next_ != nullptr) {
    t->next_->prev_ = t->prev_;
  } else {
    back = t->prev_;
  }
  t->list_ = nullptr;
  t->prev_ = nullptr;
  t->next_ = nullptr;
}

CommonFiberThreadPool::CommonFiberThreadPool(std::string_view name) : name_(name) {}

CommonFiberThreadPool::~CommonFiberThreadPool() {
  WaitForThreads();
  // Threads told to exit, and threads still running work, leave through RemoveActiveThread; the
  // lists must outlive their last call. Only these threads start reapers, so the reaper is
  // stopped after they are gone.
  internal::WaitUntilPolitely(
      [this] { return registered_.load(std::memory_order_acquire) == 0; });
  // The reaper clears its running flag and signals while holding `mu_`, so once the flag is seen
  // false under `mu_`, the reaper has made its last use of `cv_`.
  core::MutexLock lock(&mu_);
  if (periodic_release_thread_running_.load(std::memory_order_acquire)) {
    stop_reaper_ = true;
    cv_.SignalAll();
    while (periodic_release_thread_running_.load(std::memory_order_acquire)) cv_.Wait(&mu_);
  }
}

void CommonFiberThreadPool::MakeActive(CommonFiberThread* t) {
  ThreadLists* thread_list = &thread_lists_[t->StackSizeClass()];
  --thread_list->num_idle;
  // `lock_` keeps other writers out, so a separate load and store suffice; the field is atomic for
  // MaybeSpawnPeriodicReleaseThread, which reads it without the lock.
  num_idle_total_.store(num_idle_total_.load(std::memory_order_relaxed) - 1,
                        std::memory_order_relaxed);
  RAW_CHECK(thread_list->num_idle >= 0, "corrupt thread_list");
  thread_list->idle.Remove(t);
  ++thread_list->num_active;
  ++num_active_total_;
  thread_list->active.PushBack(t);
}

void CommonFiberThreadPool::MakeIdle(CommonFiberThread* t) {
  ThreadLists* thread_list = &thread_lists_[t->StackSizeClass()];
  --thread_list->num_active;
  --num_active_total_;
  RAW_CHECK(thread_list->num_active >= 0, "corrupt thread_list");
  thread_list->active.Remove(t);
  ++thread_list->num_idle;
  num_idle_total_.store(num_idle_total_.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
  thread_list->idle.PushFront(t);
}

CommonFiberThread* CommonFiberThreadPool::TryGetIdleThread(int stack_size_class) {
  CommonFiberThread* found = nullptr;
  // Finding and moving the thread are one locked step, so two callers cannot get the same one. The
  // operation returns an integer, so the pointer leaves through `found`.
  auto take = [&]() -> int64_t {
    CommonFiberThread* t = thread_lists_[stack_size_class].idle.front;
    if (t != nullptr) MakeActive(t);
    found = t;
    return 0;
  };
  lock_.ExecuteLocked(take);
  return found;
}

bool CommonFiberThreadPool::TryAddIdleThread(CommonFiberThread* t) {
  auto add = [&]() -> int64_t {
    if (shutting_down_) return 0;
    MakeIdle(t);
    // Set under `lock_`, because a release pass may compare it as soon as the lock is free.
    t->idle_deadline_ =
        core::Now() + core::Milliseconds(ReadFlag(FLAGS_switchto_domain_idle_thread_timeout_ms));
    return 1;
  };
  if (lock_.ExecuteLocked(add) == 0) return false;
  MaybeSpawnPeriodicReleaseThread();
  return true;
}

void CommonFiberThreadPool::AddNewActiveThread(CommonFiberThread* t) {
  // Counted before it is listed, and uncounted after it is unlisted, so the destructor's wait
  // covers the whole time `t` is on a list.
  registered_.fetch_add(1, std::memory_order_relaxed);
  auto add = [&]() -> int64_t {
    ThreadLists* thread_list = &thread_lists_[t->StackSizeClass()];
    ++thread_list->num_active;
    ++num_active_total_;
    thread_list->active.PushBack(t);
    return 0;
  };
  lock_.ExecuteLocked(add);
}

void CommonFiberThreadPool::RemoveActiveThread(CommonFiberThread* t) {
  auto remove = [&]() -> int64_t {
    ThreadLists* thread_list_ = &thread_lists_[t->StackSizeClass()];
    --thread_list_->num_active;
    --num_active_total_;
    RAW_CHECK(thread_list_->num_active >= 0, "corrupt thread_list_");
    thread_list_->active.Remove(t);
    return 0;
  };
  lock_.ExecuteLocked(remove);
  // The pool may be destroyed from here on.
  registered_.fetch_sub(1, std::memory_order_release);
}

void CommonFiberThreadPool::WaitForThreads() {
  auto shut = [&]() -> int64_t {
    shutting_down_ = true;
    return 0;
  };
  // Setting the flag first means that the idle lists can only shrink from here, so the loops below
  // come to an end.
  lock_.ExecuteLocked(shut);
  for (int c = 0; c < internal::kNumStackSizeClasses; ++c) {
    while (CommonFiberThread* t = TryGetIdleThread(c)) t->Exit();
  }
}

int32_t CommonFiberThreadPool::NumIdleForTesting(int stack_size_class) {
  auto read = [&]() -> int64_t { return thread_lists_[stack_size_class].num_idle; };
  return static_cast<int32_t>(lock_.ExecuteLocked(read));
}

int32_t CommonFiberThreadPool::NumActiveForTesting(int stack_size_class) {
  auto read = [&]() -> int64_t { return thread_lists_[stack_size_class].num_active; };
  return static_cast<int32_t>(lock_.ExecuteLocked(read));
}

void CommonFiberThreadPool::MaybeSpawnPeriodicReleaseThread() {
  if (num_idle_total_.load(std::memory_order_relaxed) <
      ReadFlag(FLAGS_switchto_domain_min_idle_threads)) {
    return;
  }
  if (periodic_release_thread_running_.exchange(true, std::memory_order_acq_rel)) return;
  StartDetachedThread(name_ + "-fiber_thread_reaper", [this] { Reaper(); });
}

bool CommonFiberThreadPool::ReleasePass() {
  bool released = false;
  const core::Time now = core::Now();
  for (int c = 0; c < internal::kNumStackSizeClasses; ++c) {
    ThreadLists* thread_list = &thread_lists_[c];
    // Rounding down leaves room for at least one release: with a minimum of 50, 200 idle threads
    // give 199.8, so the target is 199 and one may go. With 50 or fewer idle the minimum wins and
    // none goes.
    const int32_t target =
        std::max(static_cast<int32_t>(static_cast<float>(thread_list->num_idle) * 0.999f),
                 ReadFlag(FLAGS_switchto_domain_min_idle_threads));
    while (thread_list->num_idle > target) {
      CommonFiberThread* oldest = thread_list->idle.back;
      // The back of the list was parked first, so when its deadline is still ahead the rest of the
      // class is left for a later pass.
      if (now < oldest->idle_deadline_) break;
      // Must come before Exit: the ending thread calls RemoveActiveThread, which expects it on the
      // active list. That call needs `lock_`, so it completes only after this pass.
      MakeActive(oldest);
      oldest->Exit();
      released = true;
    }
  }
  return released;
}

bool CommonFiberThreadPool::ReaperSleep(core::Duration d) {
  // Fixed once before the loop, so that an early wake-up does not lengthen the sleep.
  const core::Time deadline = core::Now() + d;
  core::MutexLock lock(&mu_);
  while (!stop_reaper_) {
    if (cv_.WaitWithDeadline(&mu_, deadline)) break;
  }
  return stop_reaper_;
}

void CommonFiberThreadPool::Reaper() {
  RAW_CHECK(periodic_release_thread_running_.load(std::memory_order_acquire),
            "wrong running_ flag value on start");
  bool released_none_before = false;
  for (;;) {
    {
      core::MutexLock lock(&mu_);
      if (stop_reaper_) break;
    }
    auto pass = [this]() -> int64_t { return ReleasePass() ? 1 : 0; };
    core::Duration wait;
    if (lock_.ExecuteLocked(pass) != 0) {
      wait = core::Milliseconds(ReadFlag(FLAGS_switchto_domain_idle_thread_death_interval_ms));
    } else {
      // A releasing pass does not reset this, so the second empty pass ends the reaper even if
      // releases came between. A later TryAddIdleThread can start a new one.
      if (released_none_before) break;
      released_none_before = true;
      wait = core::Milliseconds(ReadFlag(FLAGS_fiber_thread_reaper_cooldown_ms));
    }
    if (ReaperSleep(wait)) break;
  }
  // `mu_` is held from clearing the flag to the signal, so that the pool's destructor cannot go on
  // and destroy `cv_` in between.
  core::MutexLock lock(&mu_);
  RAW_CHECK(periodic_release_thread_running_.exchange(false, std::memory_order_acq_rel),
            "wrong running_ flag value on stop");
  if (stop_reaper_) cv_.SignalAll();
}

CommonFiberNoncooperativeThread::CommonFiberNoncooperativeThread(const thread::Options& options,
                                                                 std::string_view name,
                                                                 CommonFiberThreadPool* pool)
    : CommonFiberThread(options, name), pool_(pool), work_(0), exit_(0) {}

CommonFiberNoncooperativeThread::~CommonFiberNoncooperativeThread() {
  work_.Close();
  exit_.Close();
  pool_->RemoveActiveThread(this);
}

void CommonFiberNoncooperativeThread::PostWork(const std::function<void()>& work) {
  std::function<void()> copy = work;
  // With no buffer and no deadline, this blocks until Run reads the case, so a call made during a
  // job waits for that job to end.
  SelectUntil(nullptr, core::InfiniteFuture(), {work_.WriteCase(&copy)});
}

void CommonFiberNoncooperativeThread::Exit() {
  bool exit = true;
  SelectUntil(nullptr, core::InfiniteFuture(), {exit_.WriteCase(&exit)});
}

void CommonFiberNoncooperativeThread::Run() {
  for (;;) {
    std::function<void()> work;
    bool exit = false;
    bool ok = false;
    const int r = SelectUntil(nullptr, core::InfiniteFuture(),
                              {work_.ReadCase(&work, &ok), exit_.ReadCase(&exit, &ok)});
    CHECK(ok) << "thread::Select() failed to read message.";
    // The order of the cases gives the index: 0 is work, 1 is exit. Both ending paths return
    // straight after `delete this`, since no member may be touched then.
    if (r == 1) {
      delete this;
      return;
    }
    work();
    if (!pool_->TryAddIdleThread(this)) {
      delete this;
      return;
    }
  }
}

}  // namespace thread
