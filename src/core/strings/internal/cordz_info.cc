/*
 * Creates sampling records, links them into a global list and disposes of them. A cord's sampling
 * word holds the record's address plus 1, or just 1 once sampling has stopped. Writers of the list
 * take its spin lock, while Head and Next walk it with atomic loads alone and rely on a snapshot
 * to keep records from being deleted. Untrack unlinks a record before handing it to the delete
 * queue, so snapshots taken later do not find it.
 */
#include "core/strings/internal/cordz_info.h"

#include <cstring>

#include "core/debugging/stacktrace.h"
#include "core/time/clock.h"

namespace core {
namespace cord_internal {

constinit CordzInfo::List CordzInfo::global_list_{base_internal::kCooperativeAndKernel};

namespace {

size_t FillParentStack(const CordzInfo* src, void** stack) {
  if (src == nullptr) return 0;
  // A parent's own parent wins, so a copy of a copy names the stack of the first sampled cord in
  // the chain.
  if (src->parent_stack_depth() != 0) {
    memcpy(stack, src->parent_stack(), src->parent_stack_depth() * sizeof(void*));
    return src->parent_stack_depth();
  }
  memcpy(stack, src->stack(), src->stack_depth() * sizeof(void*));
  return src->stack_depth();
}

CordzUpdateTracker::MethodIdentifier ParentMethod(const CordzInfo* src) {
  if (src == nullptr) return CordzUpdateTracker::kUnknown;
  return src->parent_method() != CordzUpdateTracker::kUnknown ? src->parent_method()
                                                               : src->method();
}

}  // namespace

CordzInfo::CordzInfo(CordRep* rep, const CordzInfo* src, MethodIdentifier method)
    : list_(&global_list_),
      rep_(rep),
      stack_depth_(static_cast<size_t>(GetStackTrace(stack_, kMaxStackDepth, 1))),
      parent_stack_depth_(FillParentStack(src, parent_stack_)),
      method_(method),
      parent_method_(ParentMethod(src)),
      create_time_(core::Now()) {
  update_tracker_.LossyAdd(method);
  if (src != nullptr) update_tracker_.LossyAdd(src->update_tracker_);
}

CordzInfo::~CordzInfo() {
  // A tree still set here carries the reference that Untrack took because of a snapshot.
  if (rep_ != nullptr) CordRep::Unref(rep_);
}

void CordzInfo::TrackCord(InlineData& cord, MethodIdentifier method) {
  auto* info = new CordzInfo(cord.as_tree(), nullptr, method);
  cord.set_sampling_word(reinterpret_cast<uint64_t>(info) + 1);
  info->Track();
}

void CordzInfo::MaybeTrackCordImpl(InlineData& cord, const InlineData& src,
                                   MethodIdentifier method) {
  if (src.is_profiled()) {
    // The old record is dropped first, since the sampling word can hold only one.
    if (cord.is_profiled()) From(cord)->Untrack();
    auto* info = new CordzInfo(cord.as_tree(), From(src), method);
    cord.set_sampling_word(reinterpret_cast<uint64_t>(info) + 1);
    info->Track();
  } else if (cord.is_profiled()) {
    From(cord)->Untrack();
    cord.set_sampling_word(1);
  }
}

void CordzInfo::Track() {
  base_internal::SpinLockHolder lock(&list_->mutex);
  CordzInfo* const head = list_->head.load(std::memory_order_acquire);
  if (head != nullptr) head->ci_prev_.store(this, std::memory_order_release);
  ci_next_.store(head, std::memory_order_release);
  // Published last, since readers take no lock and must find the next pointer already set.
  list_->head.store(this, std::memory_order_release);
}

void CordzInfo::Untrack() {
  {
    base_internal::SpinLockHolder lock(&list_->mutex);
    // This record's own next pointer is left as it is, so a reader that stands on it can walk on.
    CordzInfo* const next = ci_next_.load(std::memory_order_acquire);
    CordzInfo* const prev = ci_prev_.load(std::memory_order_acquire);
    if (next != nullptr) next->ci_prev_.store(prev, std::memory_order_release);
    if (prev != nullptr) {
      prev->ci_next_.store(next, std::memory_order_release);
    } else {
      list_->head.store(next, std::memory_order_release);
    }
  }
  if (SafeToDelete()) {
    // The cord is gone or no longer sampled: this record holds no reference on its tree.
    rep_ = nullptr;
    delete this;
    return;
  }
  // A snapshot may still read the tree: keep it alive until the record is deleted.
  {
    MutexLock lock(&mutex_);
    if (rep_ != nullptr) CordRep::Ref(rep_);
  }
  CordzHandle::Delete(this);
}

void CordzInfo::Lock(MethodIdentifier method) {
  mutex_.Lock();
  // Added under the mutex, so updates through Lock do not lose counts to one another.
  update_tracker_.LossyAdd(method);
}

void CordzInfo::Unlock() {
  // Read before unlocking and acted on after, because Untrack may delete this record along with
  // the mutex.
  const bool tracked = rep_ != nullptr;
  mutex_.Unlock();
  if (!tracked) Untrack();
}

CordRep* CordzInfo::RefCordRep() const {
  MutexLock lock(&mutex_);
  // The reference is taken under the mutex, so the tree cannot be swapped between the read and the
  // Ref; the caller must Unref it.
  return rep_ != nullptr ? CordRep::Ref(rep_) : nullptr;
}

CordzInfo* CordzInfo::Head(const CordzSnapshot&) {
  return global_list_.head.load(std::memory_order_acquire);
}

CordzInfo* CordzInfo::Next(const CordzSnapshot&) const {
  return ci_next_.load(std::memory_order_acquire);
}

}  // namespace cord_internal
}  // namespace core
