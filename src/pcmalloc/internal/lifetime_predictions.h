// Lifetime predictions for large spans: the options that switch them on (mode, strategy,
// threshold), and the table of per-site statistics keyed by the allocating call stack.
//
// A site is predicted short-lived once more than 10 of its spans beyond its long-lived ones were
// freed before the threshold. The database holds at most 1024 sites; the least recently looked-up
// one is evicted for a new one. An entry carries a reference count: one for the table and one per
// lookup not yet given back, so an evicted entry lives on until the last tracker that refers to it
// lets go. Entries, table nodes and bucket arrays come from one low-level arena of their own,
// never from the allocator itself, and the bytes in use are counted in arena_stats().
//
// The database has its own spin lock: lookups run before pageheap_lock is taken, and references
// are given back with pageheap_lock held (so pageheap_lock always comes first).
#ifndef PCMALLOC_INTERNAL_LIFETIME_PREDICTIONS_H_
#define PCMALLOC_INTERNAL_LIFETIME_PREDICTIONS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/spinlock.h"
#include "core/time/duration.h"
#include "pcmalloc/internal/linked_list.h"
#include "pcmalloc/internal/logging.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class LifetimePredictionOptions {
 public:
  enum class Mode : int32_t { kEnabled = 0, kDisabled = 1, kCounterfactual = 2 };
  enum class Strategy : int32_t { kAlwaysRegion = 0, kPredictRegion = 1 };

  static constexpr core::Duration kDefaultThreshold = core::Milliseconds(500);

  // Disabled, predict_region, 500 ms.
  constexpr LifetimePredictionOptions() = default;
  constexpr LifetimePredictionOptions(Mode mode, Strategy strategy, core::Duration threshold)
      : mode_(mode), strategy_(strategy), threshold_(threshold) {}

  // "disabled", or "<mode>[;<strategy>[;<threshold in ms>]]"; a malformed text gives the defaults
  // with error() set.
  static LifetimePredictionOptions FromFlag(std::string_view text);

  // "disabled", or "<mode> / <strategy>", followed by a note when the text did not parse.
  void Print(Printer* out) const;

  Mode mode() const { return mode_; }
  Strategy strategy() const { return strategy_; }
  core::Duration threshold() const { return threshold_; }
  bool error() const { return error_; }
  bool enabled() const { return mode_ != Mode::kDisabled; }
  bool counterfactual() const { return mode_ == Mode::kCounterfactual; }

 private:
  Mode mode_ = Mode::kDisabled;
  Strategy strategy_ = Strategy::kPredictRegion;
  core::Duration threshold_ = kDefaultThreshold;
  bool error_ = false;
};

// The statistics of one allocation site.
class LifetimeStats : public TList<LifetimeStats>::Elem {
 public:
  // Predicted short-lived once the short-lived spans outnumber the long-lived ones by more than
  // this.
  static constexpr uint64_t kPredictionMargin = 10;

  bool IsPredictedShortLived() const {
    return short_lived_count_ > long_lived_count_ + kPredictionMargin;
  }
  void IncShortLived() { ++short_lived_count_; }
  void IncLongLived() { ++long_lived_count_; }
  uint64_t short_lived_count() const { return short_lived_count_; }
  uint64_t long_lived_count() const { return long_lived_count_; }
  int64_t refcount() const { return refcount_; }

 private:
  friend class LifetimeDatabase;

  int64_t refcount_ = 1;
  uint64_t short_lived_count_ = 0;
  uint64_t long_lived_count_ = 0;
};

class LifetimeDatabase {
 public:
  static constexpr int kMaxStackDepth = 64;
  static constexpr size_t kMaxDatabaseSize = 1024;

  // A call stack: its first `depth` frames.
  struct Key {
    int32_t depth = 0;
    void* stack[kMaxStackDepth];

    friend bool operator==(const Key& a, const Key& b);
    template <typename H>
    friend H CoreHashValue(H state, const Key& k) {
      return H::combine(H::combine_contiguous(std::move(state), k.stack, static_cast<size_t>(k.depth)),
                        k.depth);
    }
  };

  // Bytes of the database arena in use, over every database of the process.
  struct ArenaStats {
    std::atomic<int64_t> bytes_in_use{0};
  };
  static ArenaStats& arena_stats();
  // The arena of every database, made on first use.
  static core::base_internal::LowLevelAlloc::Arena* GetArena();

  LifetimeDatabase() = default;
  // Frees the table's storage; entries still referenced stay with their holders.
  ~LifetimeDatabase();
  LifetimeDatabase(const LifetimeDatabase&) = delete;
  LifetimeDatabase& operator=(const LifetimeDatabase&) = delete;

  // The statistics of the site, made when new (evicting the least recently used site when the
  // table is full), with one reference taken for the caller. Null only when the arena has no
  // memory left.
  LifetimeStats* LookupOrAddLifetimeStats(const Key* key);
  // Gives back one reference; the entry is freed with its last one.
  void RemoveLifetimeStatsReference(LifetimeStats* stats);

  size_t size() const;
  uint64_t evictions() const;

  // Held across fork (after pageheap_lock), so that a child never finds it held by a thread it
  // does not have. Every use of the database arena happens under it.
  core::base_internal::SpinLock& lock_for_fork() { return lock_; }

 private:
  struct Node {
    Node* next;
    size_t hash;
    Key key;
    LifetimeStats* value;
  };

  // Lock held: makes room for one more entry.
  void MaybeEvictLRU();
  // Lock held: gives back one reference of `stats`.
  void DropReference(LifetimeStats* stats);
  // Lock held: buckets for at least one more node at load factor 1; false without memory.
  bool ReserveOneMore();
  void* ArenaAlloc(size_t bytes);
  void ArenaFree(void* p, size_t bytes);

  mutable core::base_internal::SpinLock lock_;
  Node** buckets_ = nullptr;
  size_t bucket_count_ = 0;
  size_t size_ = 0;
  TList<LifetimeStats> lru_;
  uint64_t n_evictions_ = 0;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_LIFETIME_PREDICTIONS_H_
