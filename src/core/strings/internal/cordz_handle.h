// Handles of sampled-cord records and the delete queue that keeps them alive while a snapshot
// taken before their deletion exists: a record whose deletion is requested while snapshots are
// queued waits in the queue behind them, and is deleted when every older snapshot is gone.
//
// The queue is guarded by a cooperative spin lock; handles are otherwise immutable.
#ifndef CORE_STRINGS_INTERNAL_CORDZ_HANDLE_H_
#define CORE_STRINGS_INTERNAL_CORDZ_HANDLE_H_

#include <atomic>

#include "core/base/internal/spinlock.h"

namespace core {
namespace cord_internal {

class CordzHandle {
 public:
  CordzHandle() : CordzHandle(false) {}
  CordzHandle(const CordzHandle&) = delete;
  CordzHandle& operator=(const CordzHandle&) = delete;

  bool is_snapshot() const { return is_snapshot_; }
  // True for a snapshot, or when no snapshot is queued.
  bool SafeToDelete() const;
  // Deletes the handle now, or queues it behind the live snapshots.
  static void Delete(CordzHandle* handle);

 protected:
  explicit CordzHandle(bool is_snapshot);
  virtual ~CordzHandle();

 private:
  struct Queue {
    constexpr Queue() : mutex(base_internal::kCooperativeAndKernel) {}
    base_internal::SpinLock mutex;
    std::atomic<CordzHandle*> dq_tail{nullptr};
    bool IsEmpty() const { return dq_tail.load(std::memory_order_acquire) == nullptr; }
  };
  static Queue global_queue_;

  Queue* const queue_;
  const bool is_snapshot_;
  CordzHandle* dq_prev_ = nullptr;
  CordzHandle* dq_next_ = nullptr;
};

// A snapshot: while it lives, records deleted after it was taken stay readable.
class CordzSnapshot : public CordzHandle {
 public:
  CordzSnapshot() : CordzHandle(true) {}
};

}  // namespace cord_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CORDZ_HANDLE_H_
