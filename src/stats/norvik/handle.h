// NorvikHandle: names a request's tag set, a counted reference to the newest entry of a chain of
// tag entries (tagging2/tag_entry.h), or null for a request without tags. Copying takes a
// reference, destruction drops one (releasing the chain below as far as it is no longer shared),
// moving leaves the source null. A handle is used by one thread at a time; the entries are
// immutable and their counts atomic, so handles to one chain may live on several threads.
#ifndef STATS_NORVIK_HANDLE_H_
#define STATS_NORVIK_HANDLE_H_

#include <utility>

#include "stats/norvik/tagging2/tag_entry.h"
#include "thread/context.h"

class NorvikHandle {
 public:
  // The counted base that every tag entry derives from, the one a TraceContext holds.
  using EntryBase = base::TagEntry;
  using Entry = stats_norvik::tagging2::TagEntry;

  NorvikHandle() = default;
  // Adopts the caller's reference to `entry` (null allowed).
  explicit NorvikHandle(Entry* entry) : entry_(entry) {}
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
  Entry* entry() const { return entry_; }
  // Drops the reference; the handle becomes null.
  void Reset() { Entry::Release(std::exchange(entry_, nullptr)); }
  // Gives up the reference to the caller; the handle becomes null.
  Entry* release() { return std::exchange(entry_, nullptr); }

 private:
  Entry* entry_ = nullptr;
};

#endif  // STATS_NORVIK_HANDLE_H_
