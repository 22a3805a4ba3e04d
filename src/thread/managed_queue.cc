/*
 * Admits a queue's closures to its manager's pools, holds back those over the limits and frees the
 * queue's Rep after its last use. Every add ends in TMQueueAdd, which sends the closure to a pool,
 * keeps it in queue_work, waits or refuses. TMMoreWorkFromQueue passes a finished closure's slot
 * on to the next one held back. The Rep is deleted by whoever finds the handle, running,
 * queue_work and delayed all gone. Queue locks may be taken under a pool lock, so a queue lock is
 * released before a pool lock is taken.
 */
#include "thread/managed_queue.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/time/clock.h"
#include "thread/context.h"
#include "thread/internal/thread_manager_internal.h"

namespace thread {
namespace {

constexpr size_t kCountAllBelow = 64;  // pools with at most this many items are counted fully
constexpr size_t kSampleRun = 64;
constexpr int kSampleRuns = 4;

// A one-shot closure that runs a callable.
class CallableClosure : public Closure {
 public:
  explicit CallableClosure(Callable fn) : fn_(std::move(fn)) {}
  void Run() override {
    // The callable moves to the stack because the delete destroys fn_ before the call.
    Callable fn = std::move(fn_);
    delete this;
    fn();
  }

 private:
  Callable fn_;
};

// Holds a one-shot Closure until it runs; a closure never run is destroyed with the holder.
class ClosureRunner {
 public:
  explicit ClosureRunner(Closure* c) : c_(c) {}
  ClosureRunner(ClosureRunner&& other) noexcept : c_(std::exchange(other.c_, nullptr)) {}
  ClosureRunner& operator=(ClosureRunner&&) = delete;
  ~ClosureRunner() {
    if (c_ != nullptr && !c_->IsRepeatable()) delete c_;
  }
  void operator()() {
    Closure* c = c_;
    // A one-shot closure frees itself in Run, as CallableClosure does; dropping the pointer first
    // keeps the destructor from deleting it again.
    if (!c->IsRepeatable()) c_ = nullptr;
    c->Run();
  }

 private:
  Closure* c_;
};

// Adds a closure whose delay has run out. The INT_MAX limit lets it be held back even beyond
// max_queued.
void TMQueueAddAlways(ThreadManager::Rep* rep, Closure* cb, ManagedQueue::Rep* q_rep) {
  CHECK(TMQueueAdd(rep, ClosureRunner(cb), q_rep, INT_MAX, kDecAddAfter))
      << "TMQueueAdd(rep, util::functional::FromCallback(cb), q_rep, INT_MAX, kDecAddAfter)";
}

// Counts `q_rep`'s items in `pool`'s work, estimating from at most four runs of 64 items in
// long lists. Pool lock held.
size_t EstimatePoolItems(const TMPool& pool, const ManagedQueue::Rep* q_rep) {
  const size_t n = pool.work.size();
  size_t matches = 0;
  if (n <= kCountAllBelow) {
    for (const TMWork& w : pool.work) matches += w.q_rep == q_rep;
    return matches;
  }
  size_t examined = 0;
  size_t end = 0;
  // With 1,000 items the runs start at 0, 250, 500 and 750 and examine 256; 32 matches give 32 *
  // 1000 / 256 = 125. With 100 items, clamping to the previous end yields 0-63 and 64-99, so each
  // item is examined once.
  for (int run = 0; run < kSampleRuns; ++run) {
    const size_t start = std::max(n * run / kSampleRuns, end);
    end = std::min(start + kSampleRun, n);
    for (size_t i = start; i < end; ++i) matches += pool.work[i].q_rep == q_rep;
    examined += end > start ? end - start : 0;
  }
  if (matches == 0 || examined == 0) return 0;
  return matches * n / examined;
}

}  // namespace

bool TMQueueAdd(ThreadManager::Rep* rep, Callable cb, ManagedQueue::Rep* q_rep, int limit,
                int flags) {
  if (!cb) LOG(FATAL) << "Check failed: cb != nullptr ";
  // The closure runs under the request context of the add. A thread that never had a context has
  // the empty one: the closure then goes to the pool bare, and the worker runs it under the empty
  // context, with no wrapper to allocate. Closures that a queue holds back are always wrapped.
  const bool direct = q_rep->options.max_running == INT_MAX && (flags & kDecAddAfter) == 0;
  Callable wrapped;
  int add_flags = 0;
  if (direct && base::CurrentTraceContextNoAlloc() == nullptr) {
    wrapped = std::move(cb);
    add_flags = kBare;
  } else {
    wrapped = [context = base::Context(base::Context::Initializer::kCurrent),
               fn = std::move(cb)]() mutable {
      base::WithContext scope(context);
      fn();
    };
  }
  bool dec_delayed = (flags & kDecAddAfter) != 0;
  for (;;) {
    // These items go in uncounted, without the queue lock; ~ManagedQueue counts those still in the
    // pools.
    if (direct) break;
    core::MutexLock l(&q_rep->mu);
    // Leaving delayed and entering running or queue_work under one hold of the lock gives no
    // moment when the Rep looks unused. Clearing the flag prevents a second decrement.
    if (dec_delayed) {
      --q_rep->delayed;
      dec_delayed = false;
    }
    if (q_rep->running < q_rep->options.max_running) {
      // A slot is given up only when nothing is held back, so a new closure cannot overtake older
      // ones here.
      CHECK(q_rep->queue_work.empty());
      ++q_rep->running;
      add_flags |= kCounted;
      break;
    }
    // With max_running 1 and a limit of 10, one add takes the slot, ten are held and the twelfth
    // falls through. ScheduleIfReadyToRun passes 0, so its closure is never held.
    if (q_rep->queue_work.size() < static_cast<size_t>(std::max(limit, 0))) {
      q_rep->queue_work.push_back(std::move(wrapped));
      return true;
    }
    if ((flags & kWaitIfFull) == 0) return false;
    ++q_rep->blocked_adders;
    // Another adder may take the room before this one wakes, so the loop tests again.
    q_rep->cv.Wait(&q_rep->mu);
    --q_rep->blocked_adders;
  }
  TMPool* pool = TMChoosePool(rep);
  pool->mu.Lock();
  const bool ask = TMAddToPool(std::move(wrapped), q_rep, pool, add_flags);
  // Setting the flag under the pool lock keeps other adders from repeating the request.
  if (ask && !pool->wakeup_requested &&
      pool->next_eval_ms.load(std::memory_order_relaxed) <= TMNowMs()) {
    pool->wakeup_requested = true;
    pool->mu.Unlock();
    TMRequestOverseerWakeup();
    return true;
  }
  pool->mu.Unlock();
  return true;
}

// Reuses a finished item's slot. True means the item holds the queue's next closure and running is
// unchanged; after false the Rep may be gone, so item->q_rep must not be used.
bool TMMoreWorkFromQueue(TMWork* item) {
  ManagedQueue::Rep* q_rep = item->q_rep;
  bool more = false;
  bool remove = false;
  {
    core::MutexLock l(&q_rep->mu);
    if (q_rep->running <= q_rep->options.max_running && !q_rep->queue_work.empty()) {
      item->cb = std::move(q_rep->queue_work.front());
      item->bare = false;  // held-back closures carry their context
      q_rep->queue_work.pop_front();
      more = true;
    } else {
      --q_rep->running;
      remove = q_rep->running == 0 && q_rep->queue_refcount == 0 && q_rep->queue_work.empty() &&
               q_rep->delayed == 0;
    }
    if (q_rep->blocked_adders > 0 &&
        (q_rep->running < q_rep->options.max_running ||
         q_rep->queue_work.size() < static_cast<size_t>(q_rep->options.max_queued))) {
      q_rep->cv.Signal();
    }
  }
  // The lock lives in the Rep, so it must be released before the delete.
  if (remove) TMQueueRepDelete(q_rep->tm, q_rep);
  return more;
}

// The caller must still hold its queue_refcount, which keeps the Rep alive during the walk.
void TMCountAllWorkFromQueue(ManagedQueue::Rep* q_rep) {
  ThreadManager::Rep* rep = q_rep->tm;
  for (int32_t i = 0; i < rep->num_pools; ++i) {
    TMPool& pool = rep->pools[i];
    core::MutexLock pl(&pool.mu);
    int32_t newly = 0;
    for (TMWork& w : pool.work) {
      if (w.q_rep == q_rep && w.q_id == q_rep->id && !w.counted) {
        w.counted = true;
        ++newly;
      }
    }
    for (TMThread* t : pool.threads) {
      if (t->current_q_rep == q_rep && t->current_q_id == q_rep->id && !t->current_counted) {
        t->current_counted = true;
        ++newly;
      }
    }
    if (newly > 0) {
      // Added under the pool lock, so whoever takes that lock never sees a counted mark that
      // running lacks.
      core::MutexLock l(&q_rep->mu);
      q_rep->running += newly;
    }
  }
}

void TMQueueRepDelete(ThreadManager::Rep* rep, ManagedQueue::Rep* q_rep) {
  VLOG(3) << "TMQueueRepDelete entry.";
  {
    core::MutexLock l(&rep->mu);
    --rep->refcount;
    CHECK_GE(rep->refcount, 0);
    // The manager's refcount is its number of live Reps; the last one wakes those waiting for
    // none.
    if (rep->refcount == 0) rep->cv.SignalAll();
  }
  delete q_rep;
  VLOG(3) << "TMQueueRepDelete exit.";
}

ManagedQueue::~ManagedQueue() {
  // The Rep's embedded handle is destroyed with the Rep and does nothing.
  if (rep_ == nullptr || &rep_->self == this) return;
  ManagedQueue::Rep* q_rep = rep_;
  // Counting comes first: with three uncounted closures in a pool, running would read 0 and the
  // Rep would be deleted under them.
  TMCountAllWorkFromQueue(q_rep);
  bool remove = false;
  {
    core::MutexLock l(&q_rep->mu);
    --q_rep->queue_refcount;
    CHECK_GE(q_rep->queue_refcount, 0);
    remove = q_rep->queue_refcount == 0 && q_rep->running == 0 && q_rep->queue_work.empty() &&
             q_rep->delayed == 0;
  }
  if (remove) TMQueueRepDelete(q_rep->tm, q_rep);
}

void ManagedQueue::Add(Closure* c) {
  TMQueueAdd(rep_->tm, ClosureRunner(c), rep_, rep_->options.max_queued, kWaitIfFull);
}

void ManagedQueue::Schedule(Callable fn) {
  TMQueueAdd(rep_->tm, std::move(fn), rep_, rep_->options.max_queued, kWaitIfFull);
}

bool ManagedQueue::TrySchedule(Callable fn) {
  return TMQueueAdd(rep_->tm, std::move(fn), rep_, rep_->options.max_queued, 0);
}

bool ManagedQueue::ScheduleIfReadyToRun(Callable fn) {
  return TMQueueAdd(rep_->tm, std::move(fn), rep_, 0, 0);
}

void ManagedQueue::ScheduleAfterForMigration(core::Duration d, Callable fn) {
  Closure* cb = new CallableClosure(std::move(fn));
  {
    core::MutexLock l(&rep_->mu);
    // Counted before the timer is set, so the Rep outlasts the delay even if the handle does not;
    // hence the capture of q_rep, not this.
    ++rep_->delayed;
  }
  ThreadManager::Rep* tm = rep_->tm;
  ManagedQueue::Rep* q_rep = rep_;
  Closure* add = new CallableClosure(
      [context = base::Context(base::Context::Initializer::kCurrent), tm, cb, q_rep]() mutable {
        // TMQueueAdd captures the context current at that moment, so the scheduling caller's is
        // restored first.
        base::WithContext scope(context);
        TMQueueAddAlways(tm, cb, q_rep);
      });
  Executor::Delay(d, add);
}

void ManagedQueue::ScheduleAt(core::Time t, Callable fn) {
  ScheduleAfterForMigration(t - core::Now(), std::move(fn));
}

size_t ManagedQueue::num_pending_closures() const {
  size_t pending;
  {
    core::MutexLock l(&rep_->mu);
    pending = rep_->queue_work.size();
  }
  // Each lock is taken in turn, so the sum is no snapshot; delayed closures are left out.
  ThreadManager::Rep* rep = rep_->tm;
  for (int32_t i = 0; i < rep->num_pools; ++i) {
    core::MutexLock pl(&rep->pools[i].mu);
    pending += EstimatePoolItems(rep->pools[i], rep_);
  }
  return pending;
}

}  // namespace thread
