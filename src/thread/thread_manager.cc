/*
 * Runs callables queued by many named queues on the worker threads of a manager's pools. A manager
 * splits its work over a power-of-two number of pools, each with its own mutex, work list and idle
 * list. Adding an item wakes an idle worker, which takes items from the front of the list, runs
 * them unlocked, then relocks the pool to account for them. The first queue made in the process
 * starts one overseer thread shared by all managers.
 */
#include "thread/thread_manager.h"

#include <stdio.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "core/base/internal/sysinfo.h"
#include "core/log/log.h"
#include "core/synchronization/internal/per_thread_sem.h"
#include "core/time/clock.h"
#include "file/closure_thread.h"
#include "thread/context.h"
#include "thread/cpu_subcontainer.h"
#include "thread/executor.h"
#include "thread/internal/thread_manager_internal.h"
#include "thread/vornel_once.h"
#include "thread/watchdog.h"

CORE_FLAG(int32_t, threadmanager_default_manager_pools, 0,
          "number of thread pools in the default threadmanager, 0 = auto");
CORE_FLAG(bool, threadmanager_experimental_use_cpu_subcontainer, false,
          "if true use CPU subcontainer for threads created by this thread manager. This feature "
          "is experimental; --use_thread_subcontainers must be enabled as well.");

namespace thread {
namespace {

constexpr uint64_t kDefaultWorkerStackBytes = 65536;
constexpr uint64_t kOverseerStackBytes = 131072;
constexpr uint64_t kRandMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kRandIncrement = 11;
constexpr int kRandShift = 32;
constexpr int64_t kNoWatchdogSeconds = INT_MAX;

int NumCPUs() { return core::base_internal::NumCPUs(); }

// Forwards a worker watchdog's expiry to the manager's callback, which stays the manager's.
class WatchdogForwarder : public Callback1<WatchDog*> {
 public:
  explicit WatchdogForwarder(Callback1<WatchDog*>* target) : target_(target) {}
  bool IsRepeatable() const override { return true; }
  void Run(WatchDog* w) override { target_->Run(w); }

 private:
  Callback1<WatchDog*>* target_;
};

// Once-control word for the default manager; DefaultManager tests it before reading the pointer.
std::atomic<uint32_t> tm_default_once{0};

}  // namespace

// External, so that the default queue stays reachable although nothing reads it.
ThreadManager* tm_default_thread_manager = nullptr;
ManagedQueue* tm_default_queue = nullptr;

namespace {

// The flag is read only on this single run, so later changes to it do not affect the default
// manager. A value of 0 falls through to the automatic pool count in the constructor.
void TMMakeDefault() {
  ManagerOptions options;
  options.num_pools = core::GetFlag(FLAGS_threadmanager_default_manager_pools);
  tm_default_thread_manager = new ThreadManager("default_ThreadManager", options);
  tm_default_queue = tm_default_thread_manager->NewQueue("default_queue", ManagedQueueOptions());
}

}  // namespace

// Allocated on first use and never destroyed, so threads still running at process exit can keep
// using it.
TMGlobals& Globals() {
  static TMGlobals* globals = new TMGlobals{};
  return *globals;
}

int64_t TMNowMs() { return core::ToUnixMillis(core::Now()); }

// Each result is a power of two, as the mask in TMChoosePool requires. For example, 8 CPUs give 2
// pools and 9 give 4.
int32_t DefaultPoolCount(int n) {
  if (n < 5) return 1;
  if (n < 9) return 2;
  if (n < 17) return 4;
  if (n < 33) return 8;
  return 16;
}

// Caps the request at kMaxPools, then doubles up to a power of two: a request of 5, if within the
// cap, goes 1, 2, 4, 8.
int32_t RequestedPoolCount(int32_t requested) {
  const int32_t want = std::min(requested, kMaxPools);
  int32_t n = 1;
  while (n < want) n *= 2;
  return n;
}

// Zeroing the cached count makes the next manager recompute it; managers already built keep their
// pools. Passing null brings back NumCPUs.
void SetNumCpusForTesting(int (*num_cpus)()) {
  TMGlobals& g = Globals();
  core::MutexLock l(&g.mu);
  g.num_cpus = num_cpus;
  g.n_pools_default = 0;
}

ManagerOptions::ManagerOptions() {
  thread_options.set_stack_size(
      python::MaybeAdjustStackSize(kDefaultWorkerStackBytes, "ThreadManager"));
}

ThreadManager::ThreadManager(std::string_view name, const ManagerOptions& options)
    : rep_(new Rep) {
  TMGlobals& g = Globals();
  int32_t pools_default;
  int (*num_cpus)();
  {
    core::MutexLock l(&g.mu);
    if (g.num_cpus == nullptr) g.num_cpus = &NumCPUs;
    if (g.n_pools_default == 0) g.n_pools_default = DefaultPoolCount(g.num_cpus());
    pools_default = g.n_pools_default;
    num_cpus = g.num_cpus;
  }
  rep_->num_pools = options.num_pools > 0 ? RequestedPoolCount(options.num_pools) : pools_default;
  // -1 marks a manager not yet listed in the globals; NewQueue replaces it with the position in
  // g.vec.
  rep_->index = -1;
  // Seeding with the address gives managers that are alive together different pool sequences.
  rep_->rand_state.store(reinterpret_cast<uintptr_t>(rep_), std::memory_order_relaxed);
  rep_->thread_options = options.thread_options;
  rep_->watchdog_callback = options.watchdog_callback;
  rep_->policy = options.policy != nullptr ? options.policy : DefaultThreadManagerPolicy(num_cpus);
  if (core::GetFlag(FLAGS_threadmanager_experimental_use_cpu_subcontainer)) {
    if (core::GetFlag(FLAGS_use_thread_subcontainers)) {
      rep_->cpu_subcontainer = CpuSubContainer::Create(rep_->thread_options, name);
    } else {
      LOG(WARNING) << "Attempt to use CPU subcontainers but the "
                   << "--use_thread_subcontainers flag is not set";
    }
  }
  for (int32_t i = 0; i < rep_->num_pools; ++i) {
    TMPool& pool = rep_->pools[i];
    pool.index = i;
    char buf[64];
    // The name is a string_view and may lack a terminator, hence the explicit length; the result
    // is cut to 63 characters.
    snprintf(buf, sizeof buf, "%.*s-%d", static_cast<int>(name.size()), name.data(), i);
    pool.name = buf;
  }
}

ManagedQueue* ThreadManager::NewQueue(std::string_view name,
                                      const ManagedQueueOptions& options) {
  TMGlobals& g = Globals();
  {
    core::MutexLock l(&g.mu);
    if (g.vec == nullptr) {
      g.vec = new std::vector<Rep*>;
      Options overseer_options;
      overseer_options.set_stack_size(kOverseerStackBytes);
      g.overseer = new ClosureThread(overseer_options, "thread_manager_overseer", &TMOverseer);
      g.overseer->Start();
    }
    // Tested under g.mu, so threads making a manager's first queues at the same time list it only
    // once.
    if (rep_->index == -1) {
      rep_->index = static_cast<int32_t>(g.vec->size());
      g.vec->push_back(rep_);
    }
  }
  ManagedQueue::Rep* q_rep;
  {
    // Taken after g.mu is released, so the two locks are never nested here. The lock makes queue
    // ids unique within the manager, and each queue adds one to its refcount.
    core::MutexLock l(&rep_->mu);
    q_rep = new ManagedQueue::Rep(name, options, rep_, rep_->next_queue_id++);
    ++rep_->refcount;
  }
  return new ManagedQueue(q_rep);
}

ThreadManager* DefaultManager() {
  // The acquire load lets the fast path see the fully built manager without entering the once
  // routine.
  if (tm_default_once.load(std::memory_order_acquire) != kVornelOnceDone) {
    VornelOnceInternalInitSchedCoopAndKernel(&tm_default_once, &TMMakeDefault);
  }
  return tm_default_thread_manager;
}

TMPool* TMChoosePool(ThreadManager::Rep* rep) {
  if (rep->num_pools == 1) return &rep->pools[0];
  // Races between adders only skew the choice, so the state is updated without a lock.
  const uint64_t next = rep->rand_state.load(std::memory_order_relaxed) * kRandMultiplier +
                        kRandIncrement;
  rep->rand_state.store(next, std::memory_order_relaxed);
  // Uses bits from 32 up because the low bits of such a generator repeat quickly: the lowest
  // merely alternates. With 4 pools the mask is 3, which selects bits 32 and 33.
  return &rep->pools[(next >> kRandShift) & static_cast<uint64_t>(rep->num_pools - 1)];
}

// The caller must hold pool->mu. An empty callable is not work but an order for one worker to
// exit.
bool TMAddToPool(Callable cb, ManagedQueue::Rep* q_rep, TMPool* pool, int flags) {
  const bool was_empty = pool->work.empty();
  TMWork item;
  item.cb = std::move(cb);
  item.q_rep = q_rep;
  item.q_id = q_rep != nullptr ? q_rep->id : 0;
  item.counted = (flags & kCounted) != 0;
  item.bare = (flags & kBare) != 0;
  pool->work.push_back(std::move(item));
  if (!pool->idle.empty()) {
    // The most recently idled worker is woken first. Removing it from the list here, under the
    // lock, makes a second add pick a different worker.
    TMThread* t = pool->idle.back();
    pool->idle.pop_back();
    t->waiting = false;
    t->cv.Signal();
    return false;
  }
  return was_empty && pool->num_started == pool->num_created - pool->num_exited;
}

// The caller must hold pool->mu: the new worker blocks on it before touching the counters, so it
// cannot lower num_creating before it is raised here. The thread is made joinable whatever the
// manager's options say.
void TMCreateWorker(ThreadManager::Rep* rep, TMPool* pool) {
  TMThread* t = new TMThread;
  Options options = rep->thread_options;
  options.set_joinable(true);
  t->thread = new ClosureThread(options, pool->name, [rep, pool, t] { TMWorker(rep, pool, t); });
  if (rep->cpu_subcontainer != nullptr) t->thread->SetInitialCpuSubContainer(rep->cpu_subcontainer);
  t->thread->Start();
  ++pool->num_created;
  ++pool->num_creating;
  pool->threads.insert(t);
  VLOG(3) << "TMCreateWorker exit. t=" << static_cast<void*>(t);
}

void TMRunItem(TMWork* item) {
  if (item->bare) {
    // A bare item runs under a fresh zero-initialized context instead of the worker's current one;
    // the scope restores it afterwards.
    base::WithContext scope{base::Context(base::Context::Initializer::kZero)};
    item->cb();
  } else {
    item->cb();
  }
}

// The loop condition is always tested with pool->mu held; the lock is dropped to run the callable
// and to ask the queue for more work.
void TMWorker(ThreadManager::Rep* rep, TMPool* pool, TMThread* t) {
  VLOG(1) << "TMWorker entry. self=" << static_cast<void*>(t) << " rep=" << static_cast<void*>(rep)
          << " name_prefix=" << pool->name;
  auto watchdog = std::make_unique<WatchDog>("threadpool worker " + pool->name,
                                             core::Seconds(kNoWatchdogSeconds));
  watchdog->set_paused(true);
  if (rep->watchdog_callback != nullptr) {
    watchdog->SetCallback(new WatchdogForwarder(rep->watchdog_callback));
  }
  // Remembers the timeout last set, so that items with timeouts 30, 30, 60 set it only twice.
  int64_t last_timeout_s = kNoWatchdogSeconds;
  Executor** current = Executor::CurrentExecutorPointerInternal();

  pool->mu.Lock();
  pool->num_creating = std::max(pool->num_creating - 1, 0);
  ++pool->num_started;
  core::synchronization_internal::PerThreadSem::SetThreadBlockedCounter(&pool->num_blocked);
  while (!t->exit) {
    if (pool->work.empty()) {
      pool->idle.push_back(t);
      t->idle_since_ms = 0;
      // The flag, not the signal, ends the wait, so spurious wakeups are harmless. Another worker
      // may have taken the item meanwhile, so the work list is checked again.
      t->waiting = true;
      while (t->waiting) t->cv.Wait(&pool->mu);
      continue;
    }
    TMWork item = std::move(pool->work.front());
    pool->work.pop_front();
    t->current_q_rep = item.q_rep;
    t->current_q_id = item.q_id;
    t->current_counted = item.counted;
    // Leaves the loop with pool->mu still held, which the exit accounting below relies on.
    if (!item.cb) {
      t->exit = true;
      --pool->pending_exits;
      continue;
    }
    pool->mu.Unlock();

    *current = item.q_rep != nullptr ? &item.q_rep->self : nullptr;
    const int32_t timeout_s =
        item.q_rep != nullptr ? item.q_rep->options.watchdog_timeout_s : INT_MAX;
    if (timeout_s == INT_MAX) {
      TMRunItem(&item);
    } else {
      if (timeout_s != last_timeout_s) {
        watchdog->SetTimeoutDuration(core::Seconds(timeout_s));
        last_timeout_s = timeout_s;
      }
      watchdog->Alive();
      TMRunItem(&item);
      // Paused between items so that idle time does not count against the timeout.
      watchdog->set_paused(true);
    }
    // The callable has run: drop what it holds before the item may be handed on, and forget the
    // queue, whose Rep may go once the item is accounted for.
    item.cb = nullptr;
    *current = nullptr;

    if (!item.counted) {
      pool->mu.Lock();
      // Read again from t under the lock, since the item may have become counted while its
      // callable ran. If so, it goes on through the counted path below.
      if (!t->current_counted) {
        t->current_q_rep = nullptr;
        ++pool->completed;
        continue;
      }
      pool->mu.Unlock();
      item.counted = true;
    }
    const bool more = TMMoreWorkFromQueue(&item);
    pool->mu.Lock();
    t->current_q_rep = nullptr;
    ++pool->completed;
    // The refilled item goes to the back, so a busy queue takes turns with other work in the pool.
    if (more) pool->work.push_back(std::move(item));
  }
  *current = nullptr;
  ++pool->num_exited;
  // Once the lock is released this worker touches neither t nor the pool; the watchdog it still
  // destroys is its own.
  pool->exited.push_back(t);
  VLOG(1) << "TMWorker exit. TMThread=" << static_cast<void*>(t) << " rep=" << pool->name;
  pool->mu.Unlock();
  watchdog.reset();
}

void TMRequestOverseerWakeup() {
  TMGlobals& g = Globals();
  core::MutexLock l(&g.wakeup_mu);
  // The flag keeps a request made while nobody is waiting on the condition variable; several
  // requests before it is cleared merge into one.
  g.wakeup_requested = true;
  g.wakeup_cv.Signal();
}

}  // namespace thread
