// EpochGC: the epoch-based reclamation that guards walks over unsafe tag sets, and
// NorvikEpochGCLock, its read-side lock.
//
// A reader counts itself in the per-CPU counter of the current epoch's parity and rereads the
// epoch; when a collector advanced it in between, the reader moves to the new parity and counts a
// retry. The sum over CPUs of a parity's counter is the number of readers holding it. The
// collector side (advancing the epoch, waiting for the old parity to drain, setting the waiter
// flag) belongs to the library's enabled mode; nothing in this program creates a collector, so
// GetGCInstance answers null and the operations that would take the lock go without it.
//
// Thread-safe: readers touch per-CPU slots, atomics and, to wake a waiting collector, the mutex.
#ifndef STATS_NORVIK_TAGGING_EPOCH_GC_H_
#define STATS_NORVIK_TAGGING_EPOCH_GC_H_

#include <atomic>
#include <cstdint>

#include "core/synchronization/mutex.h"
#include "dunmerrick/api/base/percpu.h"

namespace stats_norvik {
namespace tagging {

class EpochGC {
 public:
  // A per-CPU last-seen epoch that no reader has written yet.
  static constexpr int64_t kNeverSeenEpoch = -1;

  explicit EpochGC(bool record_last_seen = false);
  EpochGC(const EpochGC&) = delete;
  EpochGC& operator=(const EpochGC&) = delete;
  ~EpochGC();

  int64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // The readers holding `parity` (0 or 1): the sum of its per-CPU counter.
  int64_t ReadersOfParity(int parity) const;
  uint64_t retries() const { return retries_.load(std::memory_order_relaxed); }
  bool waiter() const { return waiter_.load(std::memory_order_acquire) != 0; }
  // The last epoch a reader recorded on `cpu`.
  int64_t LastSeenEpoch(int cpu) const;

  // The collector's moves, for tests of the read side.
  void AdvanceEpochForTesting() { epoch_.fetch_add(1, std::memory_order_acq_rel); }
  void SetWaiterForTesting() { waiter_.store(1, std::memory_order_release); }

 private:
  friend class NorvikEpochGCLock;

  struct alignas(64) LastSeen {
    std::atomic<int64_t> epoch{kNeverSeenEpoch};
  };

  std::atomic<int64_t> epoch_{0};
  base::subtle::percpu::Handle counters_[2];
  LastSeen* last_seen_;  // one per CPU slot
  core::Mutex mu_;
  std::atomic<int32_t> waiter_{0};
  std::atomic<uint64_t> retries_{0};
  bool record_last_seen_;
};

// The process's collector; null in this program.
EpochGC* GetGCInstance();

// Holds the read side of `gc` for one scope on one thread; a null collector is not locked.
class NorvikEpochGCLock {
 public:
  explicit NorvikEpochGCLock(EpochGC* gc);
  NorvikEpochGCLock(const NorvikEpochGCLock&) = delete;
  NorvikEpochGCLock& operator=(const NorvikEpochGCLock&) = delete;
  ~NorvikEpochGCLock();

  int parity() const { return parity_; }

 private:
  EpochGC* const gc_;
  int parity_ = 0;
};

}  // namespace tagging
}  // namespace stats_norvik

#endif  // STATS_NORVIK_TAGGING_EPOCH_GC_H_
