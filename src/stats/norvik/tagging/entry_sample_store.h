// EntrySampleStore: a small store of sampled tag entries, each kept with the stack where it was
// made, the stack where it was destroyed and a description, so that the library's own memory can
// be looked into.
//
// About one offer in 1024 per thread (and only while the flag norvik_enable_allocation_samples is
// on) draws a random priority; the store keeps the offered entries with the kMaxSamples smallest
// priorities, a uniform sample without replacement of everything offered. Invariants, under mu_:
// samples_ holds at most kMaxSamples entries; heap_ holds one (priority, slot) per sample, the
// largest priority on top; once samples_ is full, threshold_ is the top priority, and no offer
// above it is taken. Thread-safe: Consider never waits for the mutex (a busy store drops the
// offer); ReportDestruction waits, so that a destroyed entry never stays recorded as alive.
#ifndef STATS_NORVIK_TAGGING_ENTRY_SAMPLE_STORE_H_
#define STATS_NORVIK_TAGGING_ENTRY_SAMPLE_STORE_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stats/norvik/flags.h"
#include "stats/norvik/util/random.h"

namespace stats_norvik {
namespace tagging {
namespace internal {

// Up to `max_depth` return addresses of the calling store operation's stack; this function's own
// frame is skipped.
std::vector<void*> CaptureSampleStack(int max_depth);
// The verbose records of the stores.
void LogEntrySampled();
void LogSampledEntryDeleted();

}  // namespace internal

template <typename EntryT>
class EntrySampleStore {
 public:
  static constexpr int kMaxSamples = 10;
  static constexpr int kOneInMarked = 1024;

  struct Sample {
    const EntryT* entry = nullptr;  // null once the entry is destroyed
    std::vector<void*> creation_stack;
    std::vector<void*> destruction_stack;  // empty while the entry lives
    std::string description;
  };

  using Describe = std::function<std::string(const EntryT*)>;

  // Offers `entry`; returns its slot (1 to kMaxSamples) when kept, else 0.
  uint8_t Consider(const EntryT* entry, const Describe& describe) {
    if (!util::NonsecureFastOneIn<kOneInMarked>::Get()) return 0;
    if (!core::GetFlag(FLAGS_norvik_enable_allocation_samples)) return 0;
    return ConsiderWithPriority(entry, describe, util::NonsecureThreadLocalRandom::GetUint64());
  }

  // Marks the sample in `slot` as destroyed when it still records `entry`.
  void ReportDestruction(const EntryT* entry, uint8_t slot) {
    if (slot == 0) return;
    std::vector<void*> stack = internal::CaptureSampleStack(stack_depth_);
    internal::LogSampledEntryDeleted();
    std::lock_guard<std::mutex> lock(mu_);
    if (slot > samples_.size()) return;
    Sample& sample = samples_[slot - 1];
    if (sample.entry != entry) return;  // the slot was taken by a later offer
    sample.destruction_stack = std::move(stack);
    sample.entry = nullptr;
  }

  // Consider past the one-in-1024 draw, with the given priority; the test seam for priorities.
  uint8_t ConsiderWithPriorityForTesting(const EntryT* entry, const Describe& describe,
                                         uint64_t priority) {
    if (!core::GetFlag(FLAGS_norvik_enable_allocation_samples)) return 0;
    return ConsiderWithPriority(entry, describe, priority);
  }

  // A copy of the samples, in slot order.
  std::vector<Sample> SamplesForTesting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }
  uint64_t ThresholdForTesting() const { return threshold_.load(std::memory_order_relaxed); }

 private:
  using HeapItem = std::pair<uint64_t, uint32_t>;  // (priority, slot)

  uint8_t ConsiderWithPriority(const EntryT* entry, const Describe& describe, uint64_t priority) {
    // Read without the lock: a stale threshold only lets an offer reach the check under it.
    if (priority > threshold_.load(std::memory_order_relaxed)) return 0;
    std::vector<void*> stack = internal::CaptureSampleStack(stack_depth_);
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    uint32_t slot;
    if (samples_.size() < kMaxSamples) {
      slot = static_cast<uint32_t>(samples_.size()) + 1;
      samples_.resize(slot);
    } else if (heap_.front().first >= priority) {
      slot = heap_.front().second;
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.pop_back();
    } else {
      return 0;
    }
    heap_.emplace_back(priority, slot);
    std::push_heap(heap_.begin(), heap_.end());
    Sample& sample = samples_[slot - 1];
    sample.entry = entry;
    sample.creation_stack = std::move(stack);
    sample.destruction_stack.clear();
    sample.description = describe(entry);
    if (samples_.size() == kMaxSamples) {
      threshold_.store(heap_.front().first, std::memory_order_relaxed);
    }
    lock.unlock();
    internal::LogEntrySampled();
    return static_cast<uint8_t>(slot);
  }

  int32_t stack_depth_ = 20;
  mutable std::mutex mu_;
  std::vector<Sample> samples_;
  std::vector<HeapItem> heap_;  // a max-heap on priority
  // Written under mu_, read without it by the pre-check of an offer.
  std::atomic<uint64_t> threshold_{std::numeric_limits<uint64_t>::max()};
};

}  // namespace tagging
}  // namespace stats_norvik

#endif  // STATS_NORVIK_TAGGING_ENTRY_SAMPLE_STORE_H_
