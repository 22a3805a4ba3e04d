// SequenceLock: lets readers copy a value of several words without taking a lock.
//
// The counter is even while no write is in progress and odd during one; a reader copies the words
// between two loads of the counter and keeps the copy only when both loads saw the same even
// value. Writers must be serialised by the caller (the flag's own lock). The counter starts odd
// (-1), so a reader fails until MarkInitialized; it advances by 2 per write, so half of it counts
// the writes since initialisation.
#ifndef CORE_FLAGS_INTERNAL_SEQUENCE_LOCK_H_
#define CORE_FLAGS_INTERNAL_SEQUENCE_LOCK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace core {
namespace flags_internal {

// ThreadSanitizer does not model fences: under it the value words are loaded with acquire and
// stored with release instead, which orders the same accesses (more strongly).
#if defined(__SANITIZE_THREAD__)
#define CORE_FLAGS_INTERNAL_SEQUENCE_LOCK_FENCES 0
#else
#define CORE_FLAGS_INTERNAL_SEQUENCE_LOCK_FENCES 1
#endif

class SequenceLock {
 public:
  constexpr SequenceLock() : lock_(kUninitialized) {}

  void MarkInitialized() { lock_.store(0, std::memory_order_release); }

  // Copies `size` bytes from the words at src into dst; false when a write overlapped (dst then
  // holds torn bytes) or the lock is not initialised yet.
  bool TryRead(void* dst, const std::atomic<uint64_t>* src, size_t size) const {
    int64_t before = lock_.load(std::memory_order_acquire);
    if ((before & 1) != 0) return false;
    CopyFromWords(dst, src, size);
#if CORE_FLAGS_INTERNAL_SEQUENCE_LOCK_FENCES
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    int64_t after = lock_.load(std::memory_order_relaxed);
    return before == after;
  }

  // Stores `size` bytes from src into the words at dst; the caller serialises writers.
  void Write(std::atomic<uint64_t>* dst, const void* src, size_t size) {
    int64_t orig = lock_.load(std::memory_order_relaxed);
    lock_.store(orig + 1, std::memory_order_relaxed);
#if CORE_FLAGS_INTERNAL_SEQUENCE_LOCK_FENCES
    std::atomic_thread_fence(std::memory_order_release);
#endif
    CopyToWords(dst, src, size);
    lock_.store(orig + 2, std::memory_order_release);
  }

  // Counts a write that did not go through Write (one-word values).
  void IncrementModificationCount() {
    int64_t val = lock_.load(std::memory_order_relaxed);
    lock_.store(val + 2, std::memory_order_relaxed);
  }

  // Writes since initialisation; only meaningful at rest, under the writers' lock.
  int64_t ModificationCount() const { return lock_.load(std::memory_order_relaxed) / 2; }

 private:
  static constexpr int64_t kUninitialized = -1;
  static constexpr size_t kWordBytes = sizeof(uint64_t);
#if CORE_FLAGS_INTERNAL_SEQUENCE_LOCK_FENCES
  static constexpr std::memory_order kWordLoadOrder = std::memory_order_relaxed;
  static constexpr std::memory_order kWordStoreOrder = std::memory_order_relaxed;
#else
  static constexpr std::memory_order kWordLoadOrder = std::memory_order_acquire;
  static constexpr std::memory_order kWordStoreOrder = std::memory_order_release;
#endif

  static void CopyFromWords(void* dst, const std::atomic<uint64_t>* src, size_t size) {
    char* out = static_cast<char*>(dst);
    for (; size >= kWordBytes; size -= kWordBytes, out += kWordBytes, ++src) {
      uint64_t word = src->load(kWordLoadOrder);
      std::memcpy(out, &word, kWordBytes);
    }
    if (size > 0) {
      uint64_t word = src->load(kWordLoadOrder);
      std::memcpy(out, &word, size);
    }
  }

  static void CopyToWords(std::atomic<uint64_t>* dst, const void* src, size_t size) {
    const char* in = static_cast<const char*>(src);
    for (; size >= kWordBytes; size -= kWordBytes, in += kWordBytes, ++dst) {
      uint64_t word;
      std::memcpy(&word, in, kWordBytes);
      dst->store(word, kWordStoreOrder);
    }
    if (size > 0) {
      uint64_t word = 0;
      std::memcpy(&word, in, size);
      dst->store(word, kWordStoreOrder);
    }
  }

  std::atomic<int64_t> lock_;
};

}  // namespace flags_internal
}  // namespace core

#undef CORE_FLAGS_INTERNAL_SEQUENCE_LOCK_FENCES

#endif  // CORE_FLAGS_INTERNAL_SEQUENCE_LOCK_H_
