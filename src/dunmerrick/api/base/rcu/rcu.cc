/*
 * Delays callbacks until the readers active when they were queued have left. CallRaw files a
 * callback in the pile of the epoch its own read lock landed in and pushes the domain on to_run
 * for the callback thread. That thread takes the whole stack and, for each domain under its lock_,
 * switches the epoch, fences, and runs the old epoch's pile once its reader counts sum to 0,
 * retrying domains that still have readers. DomainInit and DoEnableCleanup may come in either
 * order; the later one starts the thread.
 */
#include "dunmerrick/api/base/rcu/rcu.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <vector>

#include "core/base/internal/malloc_extension.h"
#include "core/base/internal/platform_hooks.h"
#include "core/base/internal/raw_logging.h"
#include "core/time/duration.h"
#include "dunmerrick/api/base/rcu/leaky_bucket.h"
#include "thread/thread.h"

namespace dunmerrick {
namespace api {
namespace base {
namespace rcu {

namespace percpu = ::base::subtle::percpu;
using internal::CallData;

namespace {

// Domains with queued callbacks, pushed by CallRaw and taken whole by the callback thread.
std::atomic<Domain*> to_run{nullptr};
sem_t domain_work;
core::base_internal::SpinLock cleanup_spinlock;
std::atomic<bool> cleanup_enabled{false};
bool module_initializer_ran = false;
std::atomic<int> callback_thread_starts{0};

void* run_domain_callbacks_thread(void*);

void StartCallbackThread() {
  callback_thread_starts.fetch_add(1, std::memory_order_relaxed);
  pthread_t thr;
  RAW_CHECK(pthread_create(&thr, nullptr, run_domain_callbacks_thread, nullptr) == 0,
            "Failed to create thread.");
}

internal::LeakyBucket& Limiter() {
  // Ten epoch switches may come in a burst; after that one token per 5 ms allows about 200 a
  // second, shared by all domains.
  static internal::LeakyBucket bucket(10, 5'000'000);
  return bucket;
}

// The fence after an epoch switch: no reader can still add to the old epoch's counts.
void FenceAllCpus() {
  if (percpu::IsFast()) {
    percpu::percpu_internal::FenceUnsafe();
  } else {
    percpu::percpu_internal::FenceFallback();
  }
}

}  // namespace

namespace internal {
bool CleanupEnabled() { return cleanup_enabled.load(std::memory_order_acquire); }
int CallbackThreadStarts() { return callback_thread_starts.load(std::memory_order_relaxed); }
}  // namespace internal

struct DomainAccess {
  // One pass over `d`: true when nothing is left waiting.
  static bool RunDomain(Domain* d) {
    internal::LeakyBucket& limiter = Limiter();
    // Waits before taking lock_, so that the pause does not hold up others who need it; the charge
    // comes afterwards because the number of switches is not known earlier.
    limiter.Wait();
    uint64_t flips = 0;
    d->lock_.Lock();
    const bool done = d->TryRunCallbacksLocked(&flips);
    d->lock_.Unlock();
    // The last touch of d in this pass: once pending_ reaches 0, the destructor of an owning
    // domain may go on.
    if (done) d->pending_.fetch_sub(1, std::memory_order_release);
    limiter.Charge(static_cast<int64_t>(flips));
    return done;
  }
  static Domain* next(Domain* d) { return d->next_; }
  static void set_next(Domain* d, Domain* n) { d->next_ = n; }
  static void clear_queued(Domain* d) { d->queued_.store(false, std::memory_order_release); }
};

namespace {

void* run_domain_callbacks_thread(void*) {
  Thread_RegisterExternalThread("rcu_callback_thread");
  std::vector<Domain*> working;
  std::vector<Domain*> kept;
  for (;;) {
    if (working.empty()) {
      Domain* taken = to_run.exchange(nullptr, std::memory_order_acq_rel);
      if (taken == nullptr) {
        core::base_internal::CallMarkThreadIdle();
        while (sem_wait(&domain_work) != 0 && errno == EINTR) {
        }
        core::base_internal::CallMarkThreadBusy();
        continue;
      }
      // Links are read before any queued flag is cleared: a cleared domain may be pushed again.
      for (Domain* d = taken; d != nullptr; d = DomainAccess::next(d)) working.push_back(d);
      // Cleared before the run, so that a callback queued from here on pushes the domain again
      // instead of relying on a pass that may already be over.
      for (Domain* d : working) DomainAccess::clear_queued(d);
    }
    kept.clear();
    for (Domain* d : working) {
      if (!DomainAccess::RunDomain(d)) kept.push_back(d);
    }
    CoreInternalSleepFor(core::Milliseconds(1));
    working.swap(kept);
  }
  return nullptr;
}

}  // namespace

void DomainInit() {
  cleanup_spinlock.Lock();
  RAW_CHECK(!module_initializer_ran, "Module initializer can only be called once.");
  module_initializer_ran = true;
  const bool start = cleanup_enabled.load(std::memory_order_relaxed);
  cleanup_spinlock.Unlock();
  if (start) StartCallbackThread();
}

void Domain::DoEnableCleanup() {
  cleanup_spinlock.Lock();
  bool start = false;
  if (!cleanup_enabled.load(std::memory_order_relaxed)) {
    sem_init(&domain_work, 0, 0);
    cleanup_enabled.store(true, std::memory_order_release);
    start = module_initializer_ran;
  }
  cleanup_spinlock.Unlock();
  if (start) StartCallbackThread();
}

// An owning domain must not be destroyed from one of its own callbacks: pending_ falls only after
// they return, so the wait would not end.
Domain::~Domain() {
  if (!owning_) return;
  while (pending_.load(std::memory_order_acquire) > 0) {
    CoreInternalSleepFor(core::Milliseconds(1));
  }
  lock_.Lock();
  if (current_.load(std::memory_order_relaxed) != 0) {
    percpu::FreeHandle(reader_counts_[0]);
    percpu::FreeHandle(reader_counts_[1]);
  }
  lock_.Unlock();
  piles_[0].Destroy();
  piles_[1].Destroy();
}

void Domain::MaybeInitStaticHandles() {
  if (current_.load(std::memory_order_relaxed) != 0) return;
  // One run for entries and exits of both epochs: [entries 0, exits 0, entries 1, exits 1].
  const Handle run = percpu::StaticAllocHandles(4);
  for (int e = 0; e < 2; ++e) {
    reader_counts_[e] = run + static_cast<Handle>(e) * 2 * kExitsOffsetBytes;
    piles_[e].Init();
  }
  drain_index_ = current_index_ = 0;
  // Published last: a reader that sees it sees everything above.
  current_.store(static_cast<long>(reader_counts_[0]), std::memory_order_release);
}

Domain::Handle Domain::ReaderLockSlow() {
  Handle h = static_cast<Handle>(current_.load(std::memory_order_acquire));
  if (h == 0) {
    // On first use, counting under lock_ keeps an epoch switch from slipping in between reading
    // current_index_ and the increment.
    lock_.Lock();
    MaybeInitStaticHandles();
    h = reader_counts_[current_index_];
    percpu::AtomicFetchAdd(h, 1);
    lock_.Unlock();
    return h;
  }
  for (;;) {
    const int cpu = internal::CurrentCpu();
    auto* slot = reinterpret_cast<std::atomic<long>*>(percpu::Slot(h, cpu));
    const long value = slot->load(std::memory_order_relaxed);
    // The increment goes through only if the thread is still on cpu, the count is still value and
    // current_ is still h, so a switch of epoch sends the reader round again with the new handle.
    if (percpu::CompareAndSwapCheck(cpu, slot, value, value + 1, &current_,
                                    static_cast<long>(h)) == cpu) {
#if defined(__SANITIZE_THREAD__)
      // As in ReaderLock: the race detector does not see a restartable sequence's check.
      (void)current_.load(std::memory_order_acquire);
#endif
      return h;
    }
    h = static_cast<Handle>(current_.load(std::memory_order_acquire));
  }
}

void Domain::QueueCallback(CallData data) {
  // The read lock keeps the epoch's reader sum above 0 until Add has written the entry, which is
  // how RunCpu is kept from overlapping an Add.
  const Handle token = ReaderLock();
  int pile = 0;
  if (token == reader_counts_[0]) {
    pile = 0;
  } else if (token == reader_counts_[1]) {
    pile = 1;
  } else {
    RAW_LOG(FATAL, "Could not interpret token!");
  }
  piles_[pile].Add(data);
  ReaderUnlock(token);
}

void Domain::CallRaw(void (*fn)(void*), void* arg) {
  RAW_CHECK(internal::CleanupEnabled(), "did not call Domain::EnableCleanup");
  QueueCallback(CallData{fn, arg});
  if (!queued_.load(std::memory_order_relaxed) &&
      !queued_.exchange(true, std::memory_order_acq_rel)) {
    pending_.fetch_add(1, std::memory_order_relaxed);
    Domain* top = to_run.load(std::memory_order_relaxed);
    do {
      next_ = top;
    } while (!to_run.compare_exchange_weak(top, this, std::memory_order_release,
                                           std::memory_order_relaxed));
    // If the stack was not empty, the thread that pushed onto the empty stack does the posting,
    // and one wake-up takes every domain.
    if (top == nullptr) sem_post(&domain_work);
  }
}

// Called after the switch away from `epoch` and its fence: the entries no longer change and the
// exits only fall, so that a sum of 0 read while readers leave means that none is left.
int64_t Domain::SumReaders(int64_t epoch) const {
  const int cpus = percpu::percpu_internal::NumCpuSlots();
  const Handle entries = reader_counts_[epoch];
  const Handle exits = entries + kExitsOffsetBytes;
  // Single slots may be off balance: a reader that enters on CPU 0 and leaves on CPU 1 leaves 1
  // and -1, which cancel only in the total.
  int64_t sum = 0;
  for (int cpu = 0; cpu < cpus; ++cpu) {
    sum += __atomic_load_n(percpu::Slot(entries, cpu), __ATOMIC_ACQUIRE);
    sum += __atomic_load_n(percpu::Slot(exits, cpu), __ATOMIC_ACQUIRE);
  }
  return sum;
}

// Equal indices mean that no epoch is being drained. From 0 and 0 with work in pile 0,
// current_index_ becomes 1, pile 0 runs when its readers are gone, and drain_index_ follows to 1;
// work queued meanwhile in pile 1 starts another turn. No switch happens while the old epoch is
// undrained, as that would send new readers into it. Returning false keeps both indices, so the
// next pass resumes at the drain.
bool Domain::TryRunCallbacksLocked(uint64_t* flips) {
  MaybeInitStaticHandles();
  for (;;) {
    const int64_t other = 1 - current_index_;
    if (piles_[current_index_].AnyQueued() && other != drain_index_) {
      current_index_ = other;
      current_.store(static_cast<long>(reader_counts_[other]), std::memory_order_release);
      ++*flips;
      FenceAllCpus();
      continue;
    }
    if (drain_index_ == current_index_) return true;
    if (SumReaders(drain_index_) != 0) return false;
    internal::AnnotateAcquire(this);
    // lock_ is held here, so the epoch cannot switch: what a callback queues on this domain goes
    // to the other pile.
    RunCallbacks(drain_index_);
    drain_index_ = 1 - drain_index_;
  }
}

void Domain::RunCallbacks(int64_t epoch) {
  const int cpus = percpu::percpu_internal::NumCpuSlots();
  for (int cpu = 0; cpu < cpus; ++cpu) piles_[epoch].RunCpu(cpu);
}

}  // namespace rcu
}  // namespace base
}  // namespace api
}  // namespace dunmerrick
