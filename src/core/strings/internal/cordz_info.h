// The sampling record of a cord: where it was made, which operations changed it, and its current
// tree. Records live in a global list; a record leaves the list when its cord is destroyed or
// stops being sampled, and is deleted once no snapshot handle that predates it is alive.
//
// Concurrency: the list and the delete queue each take a cooperative spin lock; a record's tree
// and counters are guarded by its mutex, which the cord operations take through Lock/Unlock (or a
// CordzUpdateScope) around every change of a sampled cord's tree.
#ifndef CORE_STRINGS_INTERNAL_CORDZ_INFO_H_
#define CORE_STRINGS_INTERNAL_CORDZ_INFO_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/base/internal/spinlock.h"
#include "core/strings/internal/cord_internal.h"
#include "core/strings/internal/cordz_functions.h"
#include "core/strings/internal/cordz_handle.h"
#include "core/strings/internal/cordz_update_tracker.h"
#include "core/synchronization/mutex.h"
#include "core/time/time.h"

namespace core {
namespace cord_internal {

class CordzInfo : public CordzHandle {
 public:
  using MethodIdentifier = CordzUpdateTracker::MethodIdentifier;

  static constexpr int kMaxStackDepth = 64;

  // Starts sampling a cord that holds a tree.
  static void TrackCord(InlineData& cord, MethodIdentifier method);
  // A cord made a copy of, or assigned from, `src`: sampled with src as parent when src is
  // sampled, else no longer sampled.
  static void MaybeTrackCord(InlineData& cord, const InlineData& src, MethodIdentifier method) {
    if (CORE_PREDICT_FALSE(cord.is_profiled() || src.is_profiled())) {
      MaybeTrackCordImpl(cord, src, method);
    }
  }
  static void MaybeTrackCordImpl(InlineData& cord, const InlineData& src, MethodIdentifier method);

  // The record of a sampled cord.
  static CordzInfo* From(const InlineData& cord) {
    return reinterpret_cast<CordzInfo*>(cord.sampling_word() - 1);
  }

  // Stops sampling: unlinks the record and disposes of it.
  void Untrack();

  // Locks the record for a change by `method`, counting it.
  void Lock(MethodIdentifier method);
  // Unlocks; a record whose tree is gone is untracked.
  void Unlock();

  // The cord's new tree (null once the cord is empty); requires the lock.
  void SetCordRep(CordRep* rep) { rep_ = rep; }
  CordRep* RefCordRep() const;

  // The head of the global list of records (newest first), and the next record.
  static CordzInfo* Head(const CordzSnapshot& snapshot);
  CordzInfo* Next(const CordzSnapshot& snapshot) const;

  MethodIdentifier method() const { return method_; }
  MethodIdentifier parent_method() const { return parent_method_; }
  const CordzUpdateTracker& update_tracker() const { return update_tracker_; }
  size_t stack_depth() const { return stack_depth_; }
  size_t parent_stack_depth() const { return parent_stack_depth_; }
  void* const* stack() const { return stack_; }
  void* const* parent_stack() const { return parent_stack_; }
  core::Time create_time() const { return create_time_; }

 private:
  struct List {
    constexpr explicit List(base_internal::SchedulingMode mode) : mutex(mode) {}
    base_internal::SpinLock mutex;
    std::atomic<CordzInfo*> head{nullptr};
  };
  static List global_list_;

  CordzInfo(CordRep* rep, const CordzInfo* src, MethodIdentifier method);
  ~CordzInfo() override;

  void Track();

  List* const list_;
  std::atomic<CordzInfo*> ci_prev_{nullptr};
  std::atomic<CordzInfo*> ci_next_{nullptr};
  mutable core::Mutex mutex_;
  CordRep* rep_;
  void* stack_[kMaxStackDepth];
  void* parent_stack_[kMaxStackDepth];
  size_t stack_depth_;
  size_t parent_stack_depth_;
  const MethodIdentifier method_;
  const MethodIdentifier parent_method_;
  CordzUpdateTracker update_tracker_;
  const core::Time create_time_;
};

// Locks a sampled cord's record for the life of the scope (nothing for an unsampled cord).
class CordzUpdateScope {
 public:
  CordzUpdateScope(CordzInfo* info, CordzInfo::MethodIdentifier method) : info_(info) {
    if (CORE_PREDICT_FALSE(info_ != nullptr)) info_->Lock(method);
  }
  CordzUpdateScope(const CordzUpdateScope&) = delete;
  CordzUpdateScope& operator=(const CordzUpdateScope&) = delete;
  ~CordzUpdateScope() {
    if (CORE_PREDICT_FALSE(info_ != nullptr)) info_->Unlock();
  }
  void SetCordRep(CordRep* rep) const {
    if (CORE_PREDICT_FALSE(info_ != nullptr)) info_->SetCordRep(rep);
  }
  CordzInfo* info() const { return info_; }

 private:
  CordzInfo* info_;
};

}  // namespace cord_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CORDZ_INFO_H_
