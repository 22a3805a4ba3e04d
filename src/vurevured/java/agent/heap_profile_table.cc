/*
 * Keeps one shard's record of sampled native allocations, grouped by call trace. An allocation is
 * hashed by its frames, joined to the context with that hash or given a new one, and remembered by
 * handle so that its later free finds the same context. Frees add to the context's freed sums, and
 * a fully freed context may be dropped, its sums leaving the totals too. Snapshots sort pointers
 * to the live contexts, so they need the same lock as the updates.
 */
#include "vurevured/java/agent/heap_profile_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/raw_logging.h"

namespace vurevured_java_agent {

using core::base_internal::LowLevelAlloc;

namespace {

// Hooks on many threads record at once, each under its own shard's lock; one arena would make its
// spin lock the point where they all meet. Each thread takes its blocks from one of a few arenas
// (made like the default one), picked once per thread; a block goes back to the arena it came
// from whichever thread frees it.
constexpr int kHeapProfileArenas = 16;

// The initial-exec model reads the variable at a fixed offset from the thread pointer. Other
// models may allocate thread storage on first access, which must not happen inside an allocation
// hook.
__attribute__((tls_model("initial-exec"))) thread_local LowLevelAlloc::Arena*
    heap_profile_arena_of_thread = nullptr;

LowLevelAlloc::Arena* HeapProfileArenaOfThisThread() {
  if (heap_profile_arena_of_thread != nullptr) return heap_profile_arena_of_thread;
  static LowLevelAlloc::Arena* const* const arenas = [] {
    static LowLevelAlloc::Arena* made[kHeapProfileArenas];
    for (auto& arena : made) arena = LowLevelAlloc::NewArena(LowLevelAlloc::kCallHooks);
    return made;
  }();
  // Threads take arenas in turn: the first gets arena 0, the sixteenth arena 15 and the
  // seventeenth arena 0 again. Relaxed order is enough because only the counter's own value
  // matters.
  static std::atomic<unsigned> next_arena{0};
  heap_profile_arena_of_thread =
      arenas[next_arena.fetch_add(1, std::memory_order_relaxed) % kHeapProfileArenas];
  return heap_profile_arena_of_thread;
}

}  // namespace

void* llalloc::Allocate(size_t bytes) {
  return LowLevelAlloc::AllocWithArena(bytes, HeapProfileArenaOfThisThread());
}

void llalloc::Free(void* block) { LowLevelAlloc::Free(block); }

void LowLevelAllocFailed(size_t bytes) {
  RAW_LOG(FATAL, "The low-level allocator could not give %zu bytes", bytes);
  __builtin_unreachable();
}

HeapProfileTable::HeapProfileTable(bool keep_freed_contexts)
    : keep_freed_contexts_(keep_freed_contexts) {}

// Several allocations can share a context, so the first loop releases only samples and the second
// releases each context once. The maps release their own nodes afterwards.
HeapProfileTable::~HeapProfileTable() {
  for (auto& [handle, value] : allocations_) llalloc::Free(value.first);
  for (auto& [hash, context] : contexts_) DeleteContext(context);
}

void* HeapProfileTable::operator new(size_t bytes) {
  void* block = llalloc::Allocate(bytes);
  if (block == nullptr) LowLevelAllocFailed(bytes);
  return block;
}

void HeapProfileTable::operator delete(void* block) { llalloc::Free(block); }

void HeapProfileTable::DeleteContext(AllocContextInfo* context) {
  llalloc::Free(context->trace.frames);
  llalloc::Free(context);
}

// Mixes method and line of each frame in call order, so the same frames in another order normally
// hash differently. Method ids enter as pointer values, so a hash has meaning only within this
// process.
uint64_t HeapProfileTable::CalculateHash(const JVMPI_CallTrace& trace, int skip) {
  uint64_t h = 0;
  for (int i = skip; i < trace.num_frames; ++i) {
    h += reinterpret_cast<uintptr_t>(trace.frames[i].method_id);
    h += h << 10;
    h ^= h >> 6;
    h += static_cast<uint64_t>(static_cast<int64_t>(trace.frames[i].lineno));
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  return trace.num_frames > skip ? h : 0;
}

// Truncation makes live bytes of 10.9 and 10.2 tie at 10, and neither then sorts before the other.
bool HeapProfileTable::LiveBytesGreaterThan(const TracePair& a, const TracePair& b) {
  return static_cast<int64_t>(a.second->alloc_bytes - a.second->free_bytes) >
         static_cast<int64_t>(b.second->alloc_bytes - b.second->free_bytes);
}

void HeapProfileTable::RecordAlloc(int64_t handle, uint64_t size, double weight, int skip,
                                   const JVMPI_CallTrace& trace) {
  if (trace.num_frames <= skip) return;
  const uint64_t hash = CalculateHash(trace, skip);
  // A 512-byte block with weight 4 counts as 2048 bytes.
  const double bytes = static_cast<double>(size) * weight;

  // The sample is allocated before any count changes, so that failure here can simply return.
  auto* sample = static_cast<SampleAllocInfo*>(llalloc::Allocate(sizeof(SampleAllocInfo)));
  if (sample == nullptr) return;
  *sample = {bytes, weight};

  AllocContextInfo* context;
  auto found = contexts_.find(hash);
  if (found != contexts_.end()) {
    context = found->second;
    context->alloc_count += 1;
    context->alloc_weight += weight;
    context->alloc_bytes += bytes;
  } else {
    // With 10 frames and a skip of 3, the context keeps its own copy of the last 7.
    const int depth = trace.num_frames - skip;
    context = static_cast<AllocContextInfo*>(llalloc::Allocate(sizeof(AllocContextInfo)));
    auto* frames =
        static_cast<JVMPI_CallFrame*>(llalloc::Allocate(sizeof(JVMPI_CallFrame) * depth));
    if (context == nullptr || frames == nullptr) {
      llalloc::Free(frames);
      llalloc::Free(context);
      llalloc::Free(sample);
      return;
    }
    memcpy(frames, trace.frames + skip, sizeof(JVMPI_CallFrame) * depth);
    *context = {weight, 0, 1, 0, bytes, 0, JVMPI_CallTrace{nullptr, depth, frames}};
    contexts_.emplace(hash, context);
  }
  totals_.alloc_count += 1;
  totals_.alloc_weight += weight;
  totals_.alloc_bytes += bytes;
  // A handle recorded again (its free was never seen) maps to the new record; the old one stays
  // counted as allocated in its context.
  auto [slot, inserted] = allocations_.try_emplace(handle, sample, context);
  // try_emplace leaves an existing entry as it was, so the replaced sample is released here. Its
  // context stays, since contexts_ owns it.
  if (!inserted) {
    llalloc::Free(slot->second.first);
    slot->second = {sample, context};
  }
}

void HeapProfileTable::RecordFree(int64_t handle) {
  auto found = allocations_.find(handle);
  if (found == allocations_.end()) return;
  auto [sample, context] = found->second;
  context->free_count += 1;
  totals_.free_count += 1;
  // Both values are copied out because the sample is released before the sums are updated.
  const double bytes = sample->bytes;
  const double weight = sample->weight;
  llalloc::Free(sample);
  allocations_.erase(found);
  context->free_weight += weight;
  totals_.free_weight += weight;
  context->free_bytes += bytes;
  totals_.free_bytes += bytes;

  // Equal counts mean that no entry of allocations_ still points at this context, so it can be
  // deleted. With 3 allocations and 2 frees it stays.
  if (context->free_count != context->alloc_count || keep_freed_contexts_) return;
  // The stored frames already start after the skipped ones, so a skip of 0 gives the key used by
  // RecordAlloc.
  auto entry = contexts_.find(CalculateHash(context->trace, 0));
  if (entry == contexts_.end()) return;
  totals_.alloc_weight -= context->alloc_weight;
  totals_.free_weight -= context->free_weight;
  totals_.alloc_count -= context->alloc_count;
  totals_.free_count -= context->free_count;
  totals_.alloc_bytes -= context->alloc_bytes;
  totals_.free_bytes -= context->free_bytes;
  contexts_.erase(entry);
  DeleteContext(context);
}

HeapProfileTable::TracePair* HeapProfileTable::CreateSortedTracePairs() const {
  if (contexts_.empty()) return nullptr;
  auto* pairs = static_cast<TracePair*>(llalloc::Allocate(sizeof(TracePair) * contexts_.size()));
  if (pairs == nullptr) LowLevelAllocFailed(sizeof(TracePair) * contexts_.size());
  size_t i = 0;
  for (const auto& [hash, context] : contexts_) pairs[i++] = TracePair(hash, context);
  // Sorts in place; the pairs borrow their contexts, which a later RecordFree may delete.
  std::sort(pairs, pairs + i, &LiveBytesGreaterThan);
  return pairs;
}

}  // namespace vurevured_java_agent
