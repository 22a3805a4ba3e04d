/*
 * Implements an arena in which each thread allocates from a serial arena of its own and all memory
 * is released together by the destructor. A call finds its serial arena through the thread-local
 * cache, on a miss through the chunk list, and creates one if the thread has none. The serial
 * arena carves bytes from its newest block and chains another when space runs out, while cleanup
 * nodes and string blocks record what must be destroyed. Destruction runs the cleanup nodes of
 * every serial arena before it frees memory, so a destructor can still reach objects in another
 * one.
 */
#include "msg/internal/thread_safe_arena.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "core/base/internal/size_returning_new.h"
#include "core/log/check.h"
#include "msg/internal/string_layout.h"

namespace msg {
namespace internal {

namespace arena_config_internal {
// Read without synchronisation for each new block, so a change also affects arenas already in use;
// set it before other threads allocate.
size_t default_arena_max_block_size = 32768;
}  // namespace arena_config_internal

namespace {

// Ends the first serial arena's block list; its size 0 makes the first allocation take the slow
// path.
ArenaBlock kSentryArenaBlock = {nullptr, reinterpret_cast<char*>(&kSentryArenaBlock), 0};

}  // namespace

// A record of the arena's chunk list: `capacity` thread identities, then as many serial arenas.
struct ThreadSafeArena::SerialArenaChunk {
  static constexpr size_t kHeaderSize = 16;
  static constexpr size_t kSlotBytes = 2 * sizeof(void*);
  static constexpr size_t kMaxBytes = 4096;

  SerialArenaChunk* next;
  uint32_t capacity;
  // Slots claimed so far. Failed claims can push it past `capacity` for a moment, so read it
  // through filled(), which clamps it.
  std::atomic<uint32_t> size;

  std::atomic<void*>* ids() { return reinterpret_cast<std::atomic<void*>*>(this + 1); }
  std::atomic<SerialArena*>* arenas() {
    return reinterpret_cast<std::atomic<SerialArena*>*>(ids() + capacity);
  }
  uint32_t filled() const { return std::min(size.load(std::memory_order_relaxed), capacity); }
  size_t bytes() const { return kHeaderSize + kSlotBytes * capacity; }

  // A chunk in fresh memory of `bytes` bytes, holding (identity, serial) in slot 0.
  static SerialArenaChunk* New(void* memory, size_t bytes, SerialArenaChunk* next, void* identity,
                               SerialArena* serial) {
    auto* chunk = static_cast<SerialArenaChunk*>(memory);
    chunk->next = next;
    chunk->capacity = static_cast<uint32_t>((bytes - kHeaderSize) / kSlotBytes);
    new (&chunk->size) std::atomic<uint32_t>(1);
    for (uint32_t i = 0; i < chunk->capacity; ++i) {
      new (&chunk->ids()[i]) std::atomic<void*>(nullptr);
      new (&chunk->arenas()[i]) std::atomic<SerialArena*>(nullptr);
    }
    chunk->ids()[0].store(identity, std::memory_order_relaxed);
    chunk->arenas()[0].store(serial, std::memory_order_relaxed);
    return chunk;
  }

  // Claims a slot without the lock; false when the chunk is full.
  bool TryInsert(void* identity, SerialArena* serial) {
    // The sentry chunk is one static object shared by all arenas, so it must be turned away before
    // the counter is touched.
    if (capacity == 0) return false;
    // Gives each thread a different slot. Until the stores below, the slot still holds the null
    // from New(), which matches no thread's identity in a lookup.
    const uint32_t slot = size.fetch_add(1, std::memory_order_relaxed);
    if (slot >= capacity) {
      // Pulls the counter back after an overshoot, so that repeated failures on a full chunk don't
      // add up until it wraps and hands out used slots.
      size.store(capacity, std::memory_order_relaxed);
      return false;
    }
    ids()[slot].store(identity, std::memory_order_relaxed);
    arenas()[slot].store(serial, std::memory_order_release);
    return true;
  }
};
// The id array starts right after the struct, while New() derives the capacity from kHeaderSize;
// if the two sizes differed, the arrays could run past the memory.
static_assert(sizeof(ThreadSafeArena::SerialArenaChunk) == 16);

namespace {
// Last element of each arena's chunk list. Its capacity of 0 makes inserts fail and walks stop, so
// it is neither written nor freed.
ThreadSafeArena::SerialArenaChunk kSentryArenaChunk = {nullptr, 0, {0}};
}  // namespace

std::atomic<uint64_t> ThreadSafeArena::lifecycle_id_{0};


// ---------------------------------------------------------------------------------------------
// StringBlock

StringBlock::StringBlock(StringBlock* next, size_t requested, bool from_heap)
    : next_(next),
      size_and_flag_(static_cast<uint32_t>(AllocatedSize(requested) << 1) | (from_heap ? 1 : 0)),
      next_size_(static_cast<uint32_t>(next == nullptr ? kMinSize
                                                       : std::min(2 * requested, kMaxSize))) {}

// The block is trimmed to whole slots: with 32-byte strings, a request of 256 leaves 256 - 240 %
// 32 = 240 bytes, the header plus 7 slots.
StringBlock* StringBlock::Emplace(void* memory, size_t requested, StringBlock* previous,
                                  bool from_heap) {
  return new (memory) StringBlock(previous, requested, from_heap);
}

// ---------------------------------------------------------------------------------------------
// SerialArena

SerialArena::SerialArena(ThreadSafeArena* parent) : head_(&kSentryArenaBlock), parent_(parent) {}

// The serial arena lives inside the first block it manages, so that block has to be freed last.
SerialArena* SerialArena::New(ArenaBlock* block, ThreadSafeArena* parent) {
  auto* serial = new (block->Pointer(kBlockHeaderSize)) SerialArena(parent);
  serial->head_.store(block, std::memory_order_relaxed);
  serial->ptr_.store(block->Pointer(kBlockHeaderSize + sizeof(SerialArena)),
                     std::memory_order_relaxed);
  serial->limit_ = block->Limit();
  return serial;
}

void SerialArena::AllocateNewBlock(size_t n) {
  ArenaBlock* old = head();
  size_t last_size = 0;
  // The sentry is shared, so nothing is written to it; last_size 0 then selects the starting size.
  if (!old->IsSentry()) {
    // limit_ is about to move to the new block, and CleanupList needs to know where this block's
    // nodes begin.
    old->cleanup_start = limit_;
    last_size = old->size;
  }
  ArenaBlock* block = ThreadSafeArena::AllocateBlock(last_size, n);
  if (ThreadSafeArenaStats* stats = parent_->arena_stats_; CORE_PREDICT_FALSE(stats != nullptr)) {
    const size_t used =
        last_size == 0 ? 0 : static_cast<size_t>(ptr_.load(std::memory_order_relaxed) -
                                                 old->Pointer(kBlockHeaderSize));
    RecordAllocateSlow(stats, used, block->size, last_size - used);
  }
  block->next = old;
  ptr_.store(block->Pointer(kBlockHeaderSize), std::memory_order_relaxed);
  limit_ = block->Limit();
  head_.store(block, std::memory_order_release);
}

// With n a multiple of 8, the new block holds it even after Limit() rounds the size down, so the
// retry doesn't come back here.
void* SerialArena::AllocateFallback(size_t n) {
  AllocateNewBlock(n);
  return Allocate(n);
}

void* SerialArena::AllocateAlignedWithCleanup(size_t n, size_t align,
                                              void (*destructor)(void*)) {
  // With ptr_ a multiple of 8, a stricter alignment skips at most align - 8 bytes. For n = 40 and
  // align = 32 this reserves 64: from an address 8 past a multiple of 32, the object starts 24
  // bytes on and ends exactly at 64.
  const size_t aligned = align <= 8 ? (n + 7) & ~size_t{7} : n + align - 8;
  const cleanup::Tag tag = cleanup::TypeToTag(destructor);
  // Object and node eat the same free area from both ends, so they are tested as one sum;
  // otherwise the node could overwrite the object.
  const size_t needed = aligned + cleanup::Size(tag);
  if (CORE_PREDICT_FALSE(static_cast<size_t>(limit_ - ptr_.load(std::memory_order_relaxed)) <
                         needed)) {
    return AllocateAlignedWithCleanupFallback(n, align, destructor);
  }
  char* ptr = ptr_.load(std::memory_order_relaxed);
  char* result = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(ptr) + align - 1) &
                                         ~(uintptr_t{align} - 1));
  ptr_.store(ptr + aligned, std::memory_order_relaxed);
  PrefetchWrite(ptr + aligned, aligned);
  // The node exists before the object does: the caller must construct the object in the returned
  // memory, or the destructor will run on raw bytes.
  PushCleanup(tag, result, destructor);
  return result;
}

void* SerialArena::AllocateAlignedWithCleanupFallback(size_t n, size_t align,
                                                      void (*destructor)(void*)) {
  const size_t aligned = align <= 8 ? (n + 7) & ~size_t{7} : n + align - 8;
  AllocateNewBlock(aligned + cleanup::Size(cleanup::TypeToTag(destructor)));
  return AllocateAlignedWithCleanup(n, align, destructor);
}

// Does no room check: callers first make sure that the free area covers the node. Since limit_
// moves down, the newest node has the lowest address and an upward walk meets it first.
void SerialArena::PushCleanup(cleanup::Tag tag, const void* object, void (*destructor)(void*)) {
  limit_ -= cleanup::Size(tag);
  cleanup::CreateNode(tag, limit_, object, destructor);
}

void SerialArena::AddCleanup(const void* object, void (*destructor)(void*)) {
  const cleanup::Tag tag = cleanup::TypeToTag(destructor);
  const size_t size = cleanup::Size(tag);
  if (static_cast<size_t>(limit_ - ptr_.load(std::memory_order_relaxed)) < size) {
    AllocateNewBlock(size);
  }
  PushCleanup(tag, object, destructor);
}

void* SerialArena::AllocateFromStringBlockFallback() {
  StringBlock* previous = string_block_.load(std::memory_order_relaxed);
  // The first two blocks are both 256 bytes, because a block without a predecessor sets its
  // successor's size to the minimum; then sizes double, 512, 1024 and so on up to 8192.
  const size_t requested = StringBlock::NextSize(previous);
  StringBlock* block;
  // If the arena block is too short, the string block comes from the heap; a new arena block would
  // abandon the rest of the current one.
  if (static_cast<size_t>(limit_ - ptr_.load(std::memory_order_relaxed)) < requested) {
    block = StringBlock::Emplace(::operator new(StringBlock::AllocatedSize(requested)), requested,
                                 previous, /*from_heap=*/true);
  } else {
    block = StringBlock::Emplace(Allocate(requested), requested, previous, /*from_heap=*/false);
  }
  string_block_.store(block, std::memory_order_release);
  // The last slot is handed out right here, so it doesn't count as unused. With 32-byte strings
  // and 240 allocated bytes, 240 - 16 - 32 = 192 stay unused and the caller gets offset 208.
  const size_t unused =
      block->allocated_size() - StringBlock::kHeaderSize - StringBlock::kSlotSize;
  string_block_unused_.store(unused, std::memory_order_relaxed);
  return block->AtOffset(StringBlock::kHeaderSize + unused);
}

// `size` must be at least 16, or the class index wraps below zero. Returned blocks round down and
// requests round up, so a cached block fits its class: 100 bytes go to class 2, which serves
// requests of 33 to 64 bytes.
void SerialArena::RecycleArrayBlock(void* block, size_t size) {
  const size_t index = SizeClassForBlock(size);
  if (index < cached_block_count_) {
    auto* cached = static_cast<CachedBlock*>(block);
    cached->next = cached_blocks_[index];
    cached_blocks_[index] = cached;
    return;
  }
  // Too large for the current list of heads: the block becomes the new, larger list.
  auto** heads = static_cast<CachedBlock**>(block);
  // One head per word: a 16-byte block yields heads for classes 0 and 1. The old heads fit, since
  // getting here takes at least 2^(count + 4) bytes. The former array stays unused until the
  // arena's blocks are freed.
  const size_t words = size / sizeof(void*);
  for (size_t i = 0; i < cached_block_count_; ++i) heads[i] = cached_blocks_[i];
  for (size_t i = cached_block_count_; i < words; ++i) heads[i] = nullptr;
  cached_blocks_ = heads;
  cached_block_count_ = static_cast<uint8_t>(std::min(words, kMaxCachedBlocks));
}

void SerialArena::CleanupList() {
  ArenaBlock* block = head();
  if (block->IsSentry()) return;
  // Replaced blocks had their start recorded in AllocateNewBlock; the newest block's is still in
  // limit_.
  block->cleanup_start = limit_;
  // The first serial arena's list ends in the sentry, the others' in null, hence both tests.
  for (; block != nullptr && !block->IsSentry(); block = block->next) {
    const char* end = block->Limit();
    const char* node = block->cleanup_start;
    // Prefetch the objects of the nodes ahead of the one being run.
    const char* ahead = node;
    for (int i = 0; i < 7 && ahead < end; ++i) ahead += cleanup::PeekSize(ahead);
    while (node < end) {
      if (ahead < end) {
        __builtin_prefetch(cleanup::NodeObject(ahead), 0, 0);
        ahead += cleanup::PeekSize(ahead);
      }
      node += cleanup::DestroyNode(node);
    }
    if (block->next != nullptr) __builtin_prefetch(block->next, 0, 0);
  }
}

// Whether the string at `object` keeps its characters in its own inline buffer.
static bool UsesOwnBuffer(const char* object) {
  const char* data;
  // Relies on the string's first word being its data pointer; with another string layout the skip
  // in FreeStringBlocks would be wrong.
  std::memcpy(&data, object, sizeof(data));
  return data == object + string_layout::kCapacityOffset;
}

void SerialArena::FreeStringBlocks() {
  StringBlock* block = string_block_.load(std::memory_order_relaxed);
  if (block == nullptr) return;
  // Applies to the newest block alone: slots below this offset were never handed out and hold no
  // string. Older blocks were full before being replaced, so it drops to 0 for them.
  size_t unused = string_block_unused_.load(std::memory_order_relaxed);
  while (block != nullptr) {
    StringBlock* next = block->next();
    const size_t end = block->allocated_size();
    size_t offset = StringBlock::kHeaderSize + unused;
    // Most strings live in their own buffers and have nothing to release: four slots are
    // tested at once, and destroyed only when one of them holds characters elsewhere.
    constexpr size_t kGroup = 4 * StringBlock::kSlotSize;
    for (; offset + kGroup <= end; offset += kGroup) {
      char* slots = block->AtOffset(offset);
      // The single & evaluates all four tests and leaves one branch per group.
      if (UsesOwnBuffer(slots) & UsesOwnBuffer(slots + StringBlock::kSlotSize) &
          UsesOwnBuffer(slots + 2 * StringBlock::kSlotSize) &
          UsesOwnBuffer(slots + 3 * StringBlock::kSlotSize)) {
        continue;
      }
      for (size_t i = 0; i < kGroup; i += StringBlock::kSlotSize) {
        reinterpret_cast<std::string*>(slots + i)->~basic_string();
      }
    }
    for (; offset < end; offset += StringBlock::kSlotSize) {
      reinterpret_cast<std::string*>(block->AtOffset(offset))->~basic_string();
    }
    // A block taken from the arena goes with the ArenaBlock around it.
    if (block->heap_allocated()) ::operator delete(block, block->allocated_size());
    block = next;
    unused = 0;
  }
}

ArenaBlock* SerialArena::FreeBlocksExceptOldest() {
  ArenaBlock* block = head();
  while (block->next != nullptr) {
    ArenaBlock* next = block->next;
    ThreadSafeArena::FreeBlock(block);
    block = next;
  }
  return block;
}

// ---------------------------------------------------------------------------------------------
// ThreadSafeArena

ArenaBlock* ThreadSafeArena::AllocateBlock(size_t last_size, size_t min_bytes) {
  // Keeps the header addition below from wrapping, which would give a huge request a tiny block.
  CHECK_LE(min_bytes, std::numeric_limits<size_t>::max() - SerialArena::kBlockHeaderSize);
  size_t size = last_size == 0
                    ? kStartBlockSize
                    : std::min(arena_config_internal::default_arena_max_block_size, 2 * last_size);
  // With last_size 256, a request of 1000 bytes gets max(512, 1024) = 1024 bytes.
  size = std::max(size, min_bytes + SerialArena::kBlockHeaderSize);
  const pcmalloc_sized_ptr_t memory = pcmalloc_size_returning_operator_new(size);
  auto* block = static_cast<ArenaBlock*>(memory.p);
  block->next = nullptr;
  block->cleanup_start = nullptr;
  // The size the allocator really returned; both Limit() and the sized delete in FreeBlock depend
  // on it.
  block->size = memory.n;
  return block;
}

void ThreadSafeArena::FreeBlock(ArenaBlock* block) { ::operator delete(block, block->size); }

ThreadSafeArena::ThreadSafeArena() : head_(&kSentryArenaChunk), first_arena_(this) {
  ThreadCache& tc = thread_cache_;
  uint64_t id = tc.next_lifecycle_id;
  constexpr uint64_t kBatch = 256;
  // Ids come in batches of 256, so a thread touches the shared counter once per 256 arenas. After
  // id 255 the next value, 256, has zero low bits; a counter of 3 then gives 768 to 1023. As ids
  // aren't reused, a cache entry left by a destroyed arena can't match a new one at the same
  // address.
  if ((id & (kBatch - 1)) == 0) {
    id = lifecycle_id_.fetch_add(1, std::memory_order_relaxed) * kBatch;
  }
  tc.next_lifecycle_id = id + 1;
  tag_and_id_ = id;
  // The constructing thread owns the embedded serial arena and needs no chunk slot.
  first_owner_ = &tc;
  tc.last_lifecycle_id_seen = id;
  tc.last_serial_arena = &first_arena_;
  arena_stats_ = Sample();
  if (CORE_PREDICT_FALSE(arena_stats_ != nullptr)) RecordAllocateSlow(arena_stats_, 0, 0, 0);
}

SerialArena* ThreadSafeArena::GetSerialArenaFallback(size_t n) {
  ThreadCache& tc = thread_cache_;
  void* const identity = &tc;
  SerialArena* serial = nullptr;
  if (identity == first_owner_) {
    serial = &first_arena_;
  } else {
    for (SerialArenaChunk* chunk = head_.load(std::memory_order_acquire);
         chunk != nullptr && serial == nullptr; chunk = chunk->next) {
      const uint32_t filled = chunk->filled();
      for (uint32_t i = 0; i < filled; ++i) {
        // Relaxed loads are enough, because a thread looks only for the entry it stored itself.
        if (chunk->ids()[i].load(std::memory_order_relaxed) == identity) {
          serial = chunk->arenas()[i].load(std::memory_order_relaxed);
          break;
        }
      }
    }
  }
  if (serial == nullptr) {
    ArenaBlock* block = AllocateBlock(0, n + sizeof(SerialArena));
    serial = SerialArena::New(block, this);
    if (CORE_PREDICT_FALSE(arena_stats_ != nullptr)) {
      RecordAllocateSlow(arena_stats_, 0, block->size, 0);
    }
    AddSerialArena(identity, serial);
  }
  // The cache remembers one arena, so a thread that alternates between two comes through here at
  // each switch.
  tc.last_lifecycle_id_seen = tag_and_id_;
  tc.last_serial_arena = serial;
  return serial;
}

void ThreadSafeArena::AddSerialArena(void* identity, SerialArena* serial) {
  SerialArenaChunk* head = head_.load(std::memory_order_acquire);
  if (head->TryInsert(identity, serial)) return;
  core::MutexLock lock(&mutex_);
  SerialArenaChunk* current = head_.load(std::memory_order_acquire);
  // Another thread may have published a chunk while this one waited for the lock; its free slots
  // are used before a further chunk is added.
  if (current != head && current->TryInsert(identity, serial)) return;
  // If the allocator returns just what was asked, chunks take 64, 256, 1024 and then 4096 bytes,
  // for 3, 15, 63 and 255 slots.
  const size_t want = std::min<size_t>(64 * size_t{current->capacity} + 64,
                                       SerialArenaChunk::kMaxBytes);
  const pcmalloc_sized_ptr_t memory = pcmalloc_size_returning_operator_new(want);
  SerialArenaChunk* chunk =
      SerialArenaChunk::New(memory.p, memory.n, current, identity, serial);
  // The release store makes the filled-in chunk visible to threads that load head_ without the
  // lock.
  head_.store(chunk, std::memory_order_release);
}

template <typename Fn>
void ThreadSafeArena::WalkSerialArenaChunks(Fn fn) {
  SerialArenaChunk* chunk = head_.load(std::memory_order_acquire);
  while (chunk != nullptr && chunk->capacity != 0) {
    // Read before the call, since `fn` may free the chunk.
    SerialArenaChunk* next = chunk->next;
    if (next != nullptr) __builtin_prefetch(next, 0, 0);
    fn(chunk);
    chunk = next;
  }
}

void ThreadSafeArena::RecycleArrayBlock(void* block, size_t size) {
  ThreadCache& tc = thread_cache_;
  // If the thread's cache points to another arena, the block isn't reused; its memory stays with
  // this arena until destruction.
  if (tc.last_lifecycle_id_seen != tag_and_id_) return;
  tc.last_serial_arena->RecycleArrayBlock(block, size);
}

ThreadSafeArena::~ThreadSafeArena() {
  WalkSerialArenaChunks([](SerialArenaChunk* chunk) {
    for (uint32_t i = chunk->filled(); i-- > 0;) {
      if (SerialArena* serial = chunk->arenas()[i].load(std::memory_order_relaxed)) {
        serial->CleanupList();
      }
    }
  });
  first_arena_.CleanupList();

  WalkSerialArenaChunks([](SerialArenaChunk* chunk) {
    for (uint32_t i = chunk->filled(); i-- > 0;) {
      SerialArena* serial = chunk->arenas()[i].load(std::memory_order_relaxed);
      if (serial == nullptr) continue;
      // Must precede the freeing of blocks, because string block headers and slots can lie inside
      // them.
      serial->FreeStringBlocks();
      // The oldest block holds the serial arena itself.
      FreeBlock(serial->FreeBlocksExceptOldest());
    }
    ::operator delete(chunk, chunk->bytes());
  });
  first_arena_.FreeStringBlocks();
  ArenaBlock* oldest = first_arena_.FreeBlocksExceptOldest();
  // The embedded serial arena's list ends in the static sentry, which must not be passed to
  // delete.
  if (!oldest->IsSentry()) FreeBlock(oldest);
  if (CORE_PREDICT_FALSE(arena_stats_ != nullptr)) UnsampleSlow(arena_stats_);
}

}  // namespace internal
}  // namespace msg
