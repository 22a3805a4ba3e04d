// NorvikHandle: a counted reference to a tag entry (norvik::TagEntry), or null. Copying takes a
// reference, destruction drops it. A handle is used by one thread at a time; the entry's count is
// atomic, so handles to one entry may live on several threads.
#ifndef STATS_NORVIK_HANDLE_H_
#define STATS_NORVIK_HANDLE_H_

#include <utility>

#include "stats/norvik/linkage.h"

class NorvikHandle {
 public:
  NorvikHandle() = default;
  // Adopts the caller's reference to `entry` (null allowed).
  explicit NorvikHandle(norvik::TagEntry* entry) : entry_(entry) {}
  NorvikHandle(const NorvikHandle& other) : entry_(other.entry_) {
    if (entry_ != nullptr) entry_->Ref();
  }
  NorvikHandle(NorvikHandle&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}
  NorvikHandle& operator=(NorvikHandle other) noexcept {
    std::swap(entry_, other.entry_);
    return *this;
  }
  ~NorvikHandle() { Reset(); }

  bool is_null() const { return entry_ == nullptr; }
  norvik::TagEntry* entry() const { return entry_; }
  // Drops the reference; the handle becomes null.
  void Reset() {
    if (entry_ != nullptr) std::exchange(entry_, nullptr)->Unref();
  }

 private:
  norvik::TagEntry* entry_ = nullptr;
};

#endif  // STATS_NORVIK_HANDLE_H_
