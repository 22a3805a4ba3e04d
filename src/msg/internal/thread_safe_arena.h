// The allocator behind msg::Arena: one lock-free serial arena per thread, found through a
// 64-byte thread-local cache, and a list of owner chunks mapping thread identities to serial
// arenas.
//
// Thread safety: any number of threads may allocate, register cleanups, take string slots and
// recycle array blocks at once; each thread touches only its own SerialArena. Only adding an
// owner chunk takes the mutex. Destruction must not overlap any other use.
//
// Memory: blocks come from the size-returning allocation (their slack is used) and grow from
// kStartBlockSize, doubling up to default_arena_max_block_size; a request larger than that gets a
// block of its own. Every block starts with a 24-byte header; cleanup nodes grow down from the
// block's limit while allocations grow up from its pointer, so the free area is [ptr, limit).
#ifndef MSG_INTERNAL_THREAD_SAFE_ARENA_H_
#define MSG_INTERNAL_THREAD_SAFE_ARENA_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/attributes.h"
#include "core/synchronization/mutex.h"
#include "msg/internal/arena_cleanup.h"
#include "msg/internal/arenaz_sampler.h"

namespace msg {
namespace internal {

namespace arena_config_internal {
// The largest block a serial arena grows to, in bytes.
extern size_t default_arena_max_block_size;
}  // namespace arena_config_internal

class ThreadSafeArena;

// Header of an arena block; the usable bytes follow it.
struct ArenaBlock {
  ArenaBlock* next;        // the older block, null for the oldest
  char* cleanup_start;     // first cleanup node, written when the block stops being the newest
  uint64_t size;           // total size, header included; 0 for the sentry

  char* Pointer(size_t offset) { return reinterpret_cast<char*>(this) + offset; }
  char* Limit() { return Pointer(size & ~uint64_t{7}); }
  bool IsSentry() const { return size == 0; }
};

// A block of std::string slots whose strings are destroyed together, without cleanup nodes.
// Slots are handed out from the block's end towards its start.
class StringBlock {
 public:
  static constexpr size_t kHeaderSize = 16;
  static constexpr size_t kSlotSize = sizeof(std::string);
  static constexpr size_t kMinSize = 256;
  static constexpr size_t kMaxSize = 8192;

  // The size of the block that follows `previous` (null for the first block).
  static size_t NextSize(const StringBlock* previous) {
    return previous == nullptr ? kMinSize : previous->next_size_;
  }
  // The bytes a block requested with `size` really uses: a whole number of slots.
  static constexpr size_t AllocatedSize(size_t size) {
    return size - (size - kHeaderSize) % kSlotSize;
  }
  // Lays a block out in `memory` of `requested` bytes.
  static StringBlock* Emplace(void* memory, size_t requested, StringBlock* previous,
                              bool from_heap);

  StringBlock* next() const { return next_; }
  size_t allocated_size() const { return size_and_flag_ >> 1; }
  bool heap_allocated() const { return size_and_flag_ & 1; }
  char* AtOffset(size_t offset) { return reinterpret_cast<char*>(this) + offset; }

 private:
  StringBlock(StringBlock* next, size_t requested, bool from_heap);

  StringBlock* next_;
  uint32_t size_and_flag_;
  uint32_t next_size_;
};
static_assert(sizeof(StringBlock) == StringBlock::kHeaderSize);

// One thread's allocator inside a ThreadSafeArena.
class SerialArena {
 public:
  static constexpr size_t kBlockHeaderSize = sizeof(ArenaBlock);
  static constexpr size_t kMaxCachedBlocks = 64;
  static constexpr size_t kMinArraySize = 16;

  // The first serial arena, embedded in the ThreadSafeArena and starting on the sentry block.
  explicit SerialArena(ThreadSafeArena* parent);
  // A serial arena living at the start of `block`'s usable area.
  static SerialArena* New(ArenaBlock* block, ThreadSafeArena* parent);

  void* Allocate(size_t n) {
    char* ptr = ptr_.load(std::memory_order_relaxed);
    if (CORE_PREDICT_FALSE(static_cast<size_t>(limit_ - ptr) < n)) {
      return AllocateFallback(n);
    }
    ptr_.store(ptr + n, std::memory_order_relaxed);
    PrefetchWrite(ptr + n, n);
    return ptr;
  }

  void* AllocateForArray(size_t n) {
    if (n >= kMinArraySize) {
      const size_t index = SizeClassForAllocation(n);
      if (index < cached_block_count_ && cached_blocks_[index] != nullptr) {
        CachedBlock* block = cached_blocks_[index];
        cached_blocks_[index] = block->next;
        return block;
      }
    }
    return Allocate(n);
  }

  void* AllocateAlignedWithCleanup(size_t n, size_t align, void (*destructor)(void*));
  void AddCleanup(const void* object, void (*destructor)(void*));
  void* AllocateFromStringBlock() {
    void* slot = TryAllocateFromStringBlock();
    if (CORE_PREDICT_TRUE(slot != nullptr)) return slot;
    return AllocateFromStringBlockFallback();
  }
  // A slot of the current string block, or null when that block has none left (no new block
  // is taken).
  void* TryAllocateFromStringBlock() {
    const size_t free_bytes = string_block_unused_.load(std::memory_order_relaxed);
    if (free_bytes == 0) return nullptr;
    const size_t remaining = free_bytes - StringBlock::kSlotSize;
    string_block_unused_.store(remaining, std::memory_order_relaxed);
    return string_block_.load(std::memory_order_relaxed)
        ->AtOffset(StringBlock::kHeaderSize + remaining);
  }

  void RecycleArrayBlock(void* block, size_t size);

  // Runs this serial arena's cleanup nodes, newest first.
  void CleanupList();
  // Destroys the strings of the string blocks and frees the heap ones.
  void FreeStringBlocks();
  // Frees every block but the oldest, which is returned (it may hold this serial arena).
  ArenaBlock* FreeBlocksExceptOldest();

  ArenaBlock* head() const { return head_.load(std::memory_order_relaxed); }

  // Size class of an array request of n >= 16 bytes: ceil(log2 n) - 4.
  static size_t SizeClassForAllocation(size_t n) {
    return static_cast<size_t>(60 - __builtin_clzll(n - 1));
  }
  // Size class a returned block of `size` bytes serves: floor(log2 size) - 4.
  static size_t SizeClassForBlock(size_t size) {
    return static_cast<size_t>(59 - __builtin_clzll(size));
  }

 private:
  struct CachedBlock {
    CachedBlock* next;
  };

  static void PrefetchWrite(const char* from, size_t n) {
    for (size_t i = 0; i < n; i += 64) __builtin_prefetch(from + i, 1, 3);
  }

  CORE_ATTRIBUTE_NOINLINE void* AllocateFallback(size_t n);
  CORE_ATTRIBUTE_NOINLINE void* AllocateAlignedWithCleanupFallback(size_t n, size_t align,
                                                                   void (*destructor)(void*));
  CORE_ATTRIBUTE_NOINLINE void* AllocateFromStringBlockFallback();
  void AllocateNewBlock(size_t n);
  void PushCleanup(cleanup::Tag tag, const void* object, void (*destructor)(void*));

  std::atomic<char*> ptr_{nullptr};
  char* limit_ = nullptr;
  std::atomic<StringBlock*> string_block_{nullptr};
  std::atomic<size_t> string_block_unused_{0};
  std::atomic<ArenaBlock*> head_;
  ThreadSafeArena* parent_;
  uint8_t cached_block_count_ = 0;
  CachedBlock** cached_blocks_ = nullptr;
};

// A thread's cache of the arena it used last: the allocation fast path is one id comparison.
struct alignas(64) ArenaThreadCache {
  uint64_t next_lifecycle_id = 0;             // next arena id this thread hands out
  uint64_t last_lifecycle_id_seen = ~uint64_t{0};
  SerialArena* last_serial_arena = nullptr;   // this thread's serial arena in that arena
};
static_assert(sizeof(ArenaThreadCache) == 64);

class ThreadSafeArena {
 public:
  static constexpr size_t kStartBlockSize = 256;

  ThreadSafeArena();
  ~ThreadSafeArena();
  ThreadSafeArena(const ThreadSafeArena&) = delete;
  ThreadSafeArena& operator=(const ThreadSafeArena&) = delete;

  void* Allocate(size_t n) { return GetSerialArena(n)->Allocate(n); }
  void* AllocateForArray(size_t n) { return GetSerialArena(n)->AllocateForArray(n); }
  void* AllocateAlignedWithCleanup(size_t n, size_t align, void (*destructor)(void*)) {
    return GetSerialArena(n + 16)->AllocateAlignedWithCleanup(n, align, destructor);
  }
  void AddCleanup(const void* object, void (*destructor)(void*)) {
    GetSerialArena(16)->AddCleanup(object, destructor);
  }
  void* AllocateFromStringBlock() { return GetSerialArena(16)->AllocateFromStringBlock(); }
  void RecycleArrayBlock(void* block, size_t size);

  // The calling thread's serial arena when the thread's cache holds this arena, else null.
  SerialArena* CachedSerialArena() const {
    const ThreadCache& tc = thread_cache_;
    return tc.last_lifecycle_id_seen == tag_and_id_ ? tc.last_serial_arena : nullptr;
  }

  uint64_t id() const { return tag_and_id_; }

  // Allocates a block for a serial arena whose last block had `last_size` bytes (0 for none)
  // and that needs at least `min_bytes` usable bytes.
  static ArenaBlock* AllocateBlock(size_t last_size, size_t min_bytes);
  static void FreeBlock(ArenaBlock* block);

  // A record of the arena's chunk list (defined in the .cc file).
  struct SerialArenaChunk;

 private:
  friend class SerialArena;
  using ThreadCache = ArenaThreadCache;

  // The address of a thread's record is its identity in the owner chunks.
  CORE_CONST_INIT static inline thread_local ThreadCache thread_cache_ CORE_ATTRIBUTE_INITIAL_EXEC;

  SerialArena* GetSerialArena(size_t n) {
    ThreadCache& tc = thread_cache_;
    if (CORE_PREDICT_TRUE(tc.last_lifecycle_id_seen == tag_and_id_)) return tc.last_serial_arena;
    return GetSerialArenaFallback(n);
  }
  CORE_ATTRIBUTE_NOINLINE SerialArena* GetSerialArenaFallback(size_t n);
  void AddSerialArena(void* identity, SerialArena* serial);
  template <typename Fn>
  void WalkSerialArenaChunks(Fn fn);

  uint64_t tag_and_id_;
  ThreadSafeArenaStats* arena_stats_ = nullptr;  // null unless this arena is sampled
  core::Mutex mutex_;
  std::atomic<SerialArenaChunk*> head_;
  void* first_owner_;
  SerialArena first_arena_;

  static std::atomic<uint64_t> lifecycle_id_;
};

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_THREAD_SAFE_ARENA_H_
