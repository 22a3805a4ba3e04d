// CachedSize: a message's serialized size as last computed, kept in 32 bits for the writer that
// follows the sizing pass. Written by the sizing thread; reads and writes are relaxed atomics,
// so concurrent sizing of one unchanging message stores the same value without a data race.
#ifndef MSG_INTERNAL_CACHED_SIZE_H_
#define MSG_INTERNAL_CACHED_SIZE_H_

#include <atomic>

namespace msg {
namespace internal {

class CachedSize {
 public:
  constexpr CachedSize() = default;
  CachedSize(const CachedSize&) = delete;
  CachedSize& operator=(const CachedSize&) = delete;

  int Get() const { return size_.load(std::memory_order_relaxed); }
  void Set(int size) const { size_.store(size, std::memory_order_relaxed); }

 private:
  mutable std::atomic<int> size_{0};
};

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_CACHED_SIZE_H_
