/*
 * Implements the read side of the epoch scheme. A reader adds itself to the counter of the current
 * epoch's parity, confirms that the epoch has not moved, and keeps that parity until release, when
 * it takes the count back and clears a waiter's flag if one is set. The counters are per CPU and
 * are read only as a sum.
 */
#include "stats/norvik/tagging/epoch_gc.h"

#include <new>

namespace stats_norvik {
namespace tagging {
namespace {

namespace percpu = base::subtle::percpu;

EpochGC* g_gc = nullptr;

int EpochGcCpuSlots() { return percpu::percpu_internal::NumCpuSlots(); }

}  // namespace

EpochGC::EpochGC(bool record_last_seen)
    : counters_{percpu::AllocHandle(), percpu::AllocHandle()},
      last_seen_(new LastSeen[static_cast<size_t>(EpochGcCpuSlots())]),
      record_last_seen_(record_last_seen) {}

// No reader may still hold a lock on this collector, since its release writes to the counters
// freed here.
EpochGC::~EpochGC() {
  percpu::FreeHandle(counters_[0]);
  percpu::FreeHandle(counters_[1]);
  delete[] last_seen_;
}

// A single slot can be negative, because a reader may count in on CPU 2 and out on CPU 5: the
// slots then hold 1 and -1, and the sum is 0. The relaxed loads are not a snapshot while readers
// come and go.
int64_t EpochGC::ReadersOfParity(int parity) const {
  int64_t total = 0;
  for (int cpu = 0; cpu < EpochGcCpuSlots(); ++cpu) {
    total += __atomic_load_n(percpu::Slot(counters_[parity & 1], cpu), __ATOMIC_RELAXED);
  }
  return total;
}

int64_t EpochGC::LastSeenEpoch(int cpu) const {
  return last_seen_[cpu].epoch.load(std::memory_order_relaxed);
}

EpochGC* GetGCInstance() { return g_gc; }

NorvikEpochGCLock::NorvikEpochGCLock(EpochGC* gc) : gc_(gc) {
  if (gc_ == nullptr) return;
  int64_t b = gc_->epoch();
  for (;;) {
    const int cpu = percpu::AtomicFetchAdd(gc_->counters_[b & 1], 1).cpu;
    // The CPU number indexes last_seen_, so one outside the array skips this bookkeeping; the
    // reader is counted all the same.
    if (cpu >= 0 && cpu < EpochGcCpuSlots()) {
      std::atomic<int64_t>& last_seen = gc_->last_seen_[cpu].epoch;
      int64_t current = gc_->epoch();
      if (last_seen.load(std::memory_order_relaxed) < current) {
        // A slot nobody has written makes the reader fence between its count and a fresh read of
        // the epoch. With recording off the slot stays at -1, so every pass takes this path.
        if (last_seen.load(std::memory_order_relaxed) == EpochGC::kNeverSeenEpoch) {
          std::atomic_thread_fence(std::memory_order_seq_cst);
          current = gc_->epoch();
        }
        if (gc_->record_last_seen_) last_seen.store(current, std::memory_order_relaxed);
      }
    }
    // The count must come before this read: with b = 4 the reader counts under parity 0, and if
    // the epoch is now 5 it must move to parity 1.
    const int64_t h = gc_->epoch();
    if (h == b) break;
    // A collector advanced the epoch meanwhile: count under the new parity instead. The count
    // taken back may land on another CPU's slot; only the sum over CPUs means anything.
    gc_->retries_.fetch_add(1, std::memory_order_relaxed);
    percpu::AtomicFetchAdd(gc_->counters_[b & 1], -1);
    b = h;
  }
  // Kept for the release, since the epoch may advance while the lock is held and the count must
  // leave the counter it entered.
  parity_ = static_cast<int>(b & 1);
}

NorvikEpochGCLock::~NorvikEpochGCLock() {
  if (gc_ == nullptr) return;
  percpu::AtomicFetchAdd(gc_->counters_[parity_], -1);
  // The count is taken back before the flag is read; the mutex is taken only when a collector
  // waits.
  if (gc_->waiter_.load(std::memory_order_acquire) != 0) {
    core::MutexLock lock(&gc_->mu_);
    gc_->waiter_.store(0, std::memory_order_release);
  }
}

}  // namespace tagging
}  // namespace stats_norvik
