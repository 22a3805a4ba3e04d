/*
 * Keeps a doubly linked queue of live snapshots and of records whose deletion has to wait for
 * them. Snapshots join at the tail on construction, and Delete appends a record only when the
 * queue is not empty. The head is thus a snapshot, and an empty queue means that none is alive.
 */
#include "core/strings/internal/cordz_handle.h"

#include <vector>

namespace core {
namespace cord_internal {

constinit CordzHandle::Queue CordzHandle::global_queue_;

CordzHandle::CordzHandle(bool is_snapshot) : queue_(&global_queue_), is_snapshot_(is_snapshot) {
  if (is_snapshot) {
    base_internal::SpinLockHolder lock(&queue_->mutex);
    CordzHandle* dq_tail = queue_->dq_tail.load(std::memory_order_acquire);
    if (dq_tail != nullptr) {
      dq_prev_ = dq_tail;
      dq_tail->dq_next_ = this;
    }
    queue_->dq_tail.store(this, std::memory_order_release);
  }
}

CordzHandle::~CordzHandle() {
  if (!is_snapshot_) return;
  std::vector<CordzHandle*> to_delete;
  {
    base_internal::SpinLockHolder lock(&queue_->mutex);
    CordzHandle* next = dq_next_;
    if (dq_prev_ == nullptr) {
      // The oldest snapshot: the handles queued behind it up to the next snapshot may go.
      while (next != nullptr && !next->is_snapshot_) {
        to_delete.push_back(next);
        next = next->dq_next_;
      }
    } else {
      // With S1, R1, S2, R2 queued, removing S2 first leaves R1 and R2 waiting for S1.
      dq_prev_->dq_next_ = next;
    }
    if (next != nullptr) {
      next->dq_prev_ = dq_prev_;
    } else {
      queue_->dq_tail.store(dq_prev_, std::memory_order_release);
    }
  }
  // Deleted after the lock is released, so that the destructors do not run inside the spin lock.
  for (CordzHandle* handle : to_delete) delete handle;
}

bool CordzHandle::SafeToDelete() const { return is_snapshot_ || queue_->IsEmpty(); }

void CordzHandle::Delete(CordzHandle* handle) {
  if (handle == nullptr) return;
  if (!handle->SafeToDelete()) {
    Queue* const queue = handle->queue_;
    base_internal::SpinLockHolder lock(&queue->mutex);
    CordzHandle* dq_tail = queue->dq_tail.load(std::memory_order_acquire);
    // Looked at again under the lock, as the last snapshot may have gone since SafeToDelete.
    if (dq_tail != nullptr) {
      handle->dq_prev_ = dq_tail;
      dq_tail->dq_next_ = handle;
      queue->dq_tail.store(handle, std::memory_order_release);
      return;
    }
  }
  delete handle;
}

}  // namespace cord_internal
}  // namespace core
