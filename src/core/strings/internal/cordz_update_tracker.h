// Per-method counters of the operations that changed a sampled cord. Counters are atomic; LossyAdd
// may lose additions that race with it.
#ifndef CORE_STRINGS_INTERNAL_CORDZ_UPDATE_TRACKER_H_
#define CORE_STRINGS_INTERNAL_CORDZ_UPDATE_TRACKER_H_

#include <atomic>
#include <cstdint>

namespace core {
namespace cord_internal {

// Holds one atomic counter per method, indexed directly by the enum value. Loads and stores are
// relaxed, so a reader gets counts but no ordering with the cord's other data. Merging another
// tracker is how the record of a copied cord takes over the counts of its source.
class CordzUpdateTracker {
 public:
  enum MethodIdentifier {
    kUnknown = 0,
    kAppendCord = 1,
    kAppendCordBuffer = 2,
    kAppendExternalMemory = 3,
    kAppendString = 4,
    kAssignCord = 5,
    kAssignString = 6,
    kClear = 7,
    kConstructorCord = 8,
    kConstructorString = 9,
    kCordReader = 10,
    kFlatten = 11,
    kGetAppendBuffer = 12,
    kGetAppendRegion = 13,
    kMakeCordFromExternal = 14,
    kMoveAppendCord = 15,
    kMoveAssignCord = 16,
    kMovePrependCord = 17,
    kPrependCord = 18,
    kPrependCordBuffer = 19,
    kPrependString = 20,
    kRemovePrefix = 21,
    kRemoveSuffix = 22,
    kSetExpectedChecksum = 23,
    kSubCord = 24,
    // Sizes the counter array and bounds the merge loop, so it must stay one above the highest
    // method.
    kNumMethods = 25,
  };

  constexpr CordzUpdateTracker() noexcept : values_{} {}
  CordzUpdateTracker(const CordzUpdateTracker&) = delete;
  CordzUpdateTracker& operator=(const CordzUpdateTracker&) = delete;

  int64_t Value(MethodIdentifier method) const {
    return values_[method].load(std::memory_order_relaxed);
  }
  void LossyAdd(MethodIdentifier method, int64_t n = 1) {
    auto& value = values_[method];
    // Load and store are separate steps: two threads that both read 5 and add 1 leave 6, not 7.
    value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // Adds every nonzero counter of `src`.
  void LossyAdd(const CordzUpdateTracker& src) {
    for (int i = 0; i < kNumMethods; ++i) {
      const MethodIdentifier method = static_cast<MethodIdentifier>(i);
      // A zero counter causes no store.
      if (int64_t value = src.Value(method)) LossyAdd(method, value);
    }
  }

 private:
  std::atomic<int64_t> values_[kNumMethods];
};

}  // namespace cord_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CORDZ_UPDATE_TRACKER_H_
