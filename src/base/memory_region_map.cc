/*
 * Keeps an ordered set of the address ranges the process has mapped, fed by hooks that run inside
 * the mapping calls themselves. A hook turns its call into a record through BatchRegion, and
 * ApplyAllBatchedOps later replays the records in order through RemoveRangeLocked and
 * InsertRegionLocked. Growing the set can map memory and re-enter the hooks on the same thread,
 * which is why the lock is recursive and recursive_insert stops a nested application. The batch,
 * the set and the arena are shared state used under that lock. Init and Shutdown must pair up,
 * since the last Shutdown tears down the set and the arena.
 */
#include "base/memory_region_map.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "core/base/internal/fork_locks.h"
#include "core/base/internal/malloc_hook.h"
#include "core/base/internal/raw_logging.h"
#include "core/debugging/stacktrace.h"
#include "core/flags/flag.h"

// The allocator's mmaps are no longer treated apart; the name stays accepted.
CORE_RETIRED_FLAG(bool, special_handling_of_pcmalloc_mmaps);

using core::base_internal::LowLevelAlloc;
using core::base_internal::MallocHook;
using core::base_internal::SpinLockHolder;

// Only the address matters: PopulateCallStack stores it, plus one, as the last frame of a stack
// that reaches the allocator's section.
extern "C" void VornelMallocManagedMemory() { asm volatile(""); }

core::base_internal::LowLevelAlloc::Arena* MemoryRegionMap::arena_ = nullptr;
MemoryRegionMap::RegionSet* MemoryRegionMap::regions_ = nullptr;
int MemoryRegionMap::client_count_ = 0;
int MemoryRegionMap::max_stack_depth_ = 0;
constinit core::base_internal::SpinLock MemoryRegionMap::lock_;
constinit core::base_internal::SpinLock MemoryRegionMap::owner_lock_;
// Nesting depth of the thread that holds lock_, 0 when free. It and lock_owner_tid_ are written
// under owner_lock_. The owner is not cleared on the last Unlock, so it means something only while
// this count is above 0.
int MemoryRegionMap::recursion_count_ = 0;
pthread_t MemoryRegionMap::lock_owner_tid_ = 0;

namespace {

// The gap between the two limits is headroom: while ten records are being applied, the set's own
// allocations may append ten more before BatchRegion aborts.
constexpr int kMaxSavedRegions = 20;
constexpr int kApplyBatchAt = 10;
// Frames taken before cutting off the hook's own: enough for the hook machinery and the deepest
// stack a client keeps.
constexpr int kRawStackFrames = 2 * MemoryRegionMap::kMaxStackDepth;

// The batch of pending records and the flag that keeps hooks from applying it meanwhile.
MemoryRegionMap::Region saved_regions[kMaxSavedRegions];
int saved_regions_count = 0;
bool recursive_insert = false;

// The set lives in static storage so that creating it allocates nothing but its nodes.
alignas(MemoryRegionMap::RegionSet) unsigned char regions_storage[sizeof(MemoryRegionMap::RegionSet)];

uintptr_t RegionRoundUpToPage(uintptr_t n) {
  static const uintptr_t page = static_cast<uintptr_t>(getpagesize());
  // The mask needs a power-of-two page. With 4096, 1 becomes 4096, 8192 stays 8192 and 0 stays 0.
  return (n + page - 1) & ~(page - 1);
}

// Whether the caller counts as the owner: no owner is recorded, or it is the caller.
bool current_thread_is(pthread_t owner) {
  return owner == 0 || pthread_equal(owner, pthread_self());
}

// A failed check of the recursive lock, reported with the lock's own condition text.
void RegionLockCheck(bool ok, const char* condition, const char* message) {
  if (!ok) RAW_LOG(FATAL, "Check %s failed: %s", condition, message);
}

bool IsFailedMappingResult(const void* result) {
  // All bits set is (void*)-1, the value both mmap's MAP_FAILED and a failed sbrk return, so one
  // test serves every hook.
  return reinterpret_cast<uintptr_t>(result) == ~uintptr_t{0};
}

int RegionMapUnwinder(void** frames, int count, int skip) {
  return core::GetStackTrace(frames, count, skip);
}

MemoryRegionMap::Region& RegionMutable(MemoryRegionMap::RegionIterator it) {
  // The set orders by end_addr only; callers change other fields.
  return const_cast<MemoryRegionMap::Region&>(*it);
}

}  // namespace

void MemoryRegionMap::LockBeforeFork() {
  // Lock() takes owner_lock_ itself for a moment, so taking owner_lock_ first would make this
  // thread wait for itself. The release below runs the other way round for the same reason.
  Lock();
  owner_lock_.Lock();
}

void MemoryRegionMap::UnlockAfterFork() {
  owner_lock_.Unlock();
  Unlock();
}

void MemoryRegionMap::Init(int max_stack_depth, bool use_hooks) {
  RAW_CHECK(max_stack_depth >= 0, "");
  RAW_CHECK(max_stack_depth <= kMaxStackDepth, "need to increase kMaxStackDepth?");
  core::base_internal::RegisterForkLocks(core::base_internal::ForkLockRank::kMemoryRegionMap,
                                         &LockBeforeFork, &UnlockAfterFork, &UnlockAfterFork);
  Lock();
  client_count_ += 1;
  // The depth is the largest any current client asked for, so a client may see longer stacks than
  // it wanted.
  if (max_stack_depth > max_stack_depth_) max_stack_depth_ = max_stack_depth;
  if (client_count_ > 1) {
    Unlock();
    return;
  }
  // The hooks go in before the arena is created, so mappings made from here on are already seen.
  if (use_hooks) {
    RAW_CHECK(MallocHook::AddMmapHook(&MmapHook), "");
    RAW_CHECK(MallocHook::AddMremapHook(&MremapHook), "");
    RAW_CHECK(MallocHook::AddSbrkHook(&SbrkHook), "");
    RAW_CHECK(MallocHook::AddMunmapHook(&MunmapHook), "");
  }
  // Creating the arena may map memory. The flag keeps those records in the batch, because applying
  // them would need set nodes from an arena that does not exist yet.
  recursive_insert = true;
  arena_ = LowLevelAlloc::NewArena(0);
  recursive_insert = false;
  Unlock();
}

void MemoryRegionMap::Shutdown(bool use_hooks) {
  Lock();
  RAW_CHECK(client_count_ > 0, "");
  client_count_ -= 1;
  if (client_count_ != 0) {
    Unlock();
    return;
  }
  if (use_hooks) {
    RAW_CHECK(MallocHook::RemoveMmapHook(&MmapHook), "");
    RAW_CHECK(MallocHook::RemoveMremapHook(&MremapHook), "");
    RAW_CHECK(MallocHook::RemoveSbrkHook(&SbrkHook), "");
    RAW_CHECK(MallocHook::RemoveMunmapHook(&MunmapHook), "");
  }
  max_stack_depth_ = 0;  // a later Init starts afresh
  if (regions_ != nullptr) {
    // The set was built by placement new in static storage, so it is destroyed by hand and not
    // deleted. This must precede DeleteArena, which refuses while nodes are still allocated.
    regions_->~RegionSet();
    regions_ = nullptr;
  }
  if (LowLevelAlloc::DeleteArena(arena_)) {
    arena_ = nullptr;
  } else {
    RAW_LOG(WARNING, "Can't delete LowLevelAlloc arena: it's being used");
  }
  Unlock();
}

// The checks run after owner_lock_ is released: a fatal report may map memory, whose hook would
// wait for owner_lock_ forever.
void MemoryRegionMap::Lock() {
  owner_lock_.Lock();
  // The count is tested first because a free lock still carries the id of its last owner. Without
  // that test, the last owner would take the nested path and skip lock_.
  if (recursion_count_ > 0 && current_thread_is(lock_owner_tid_)) {
    const bool held = lock_.IsHeld();
    recursion_count_++;
    const int nesting = recursion_count_;
    owner_lock_.Unlock();
    RegionLockCheck(held, "lock_.IsHeld()", "Invariants violated");
    RegionLockCheck(nesting <= 5, "recursion_count_ <= 5", "recursive lock nesting unexpectedly deep");
    return;
  }
  // Waiting for lock_ with owner_lock_ held would deadlock, as the holder needs owner_lock_ in
  // Unlock to let go.
  owner_lock_.Unlock();
  lock_.Lock();
  owner_lock_.Lock();
  const int previous = recursion_count_;
  recursion_count_ = 1;
  lock_owner_tid_ = pthread_self();
  owner_lock_.Unlock();
  RegionLockCheck(previous == 0, "recursion_count_ == 0", "Last Unlock didn't reset recursion_count_");
}

void MemoryRegionMap::Unlock() {
  owner_lock_.Lock();
  const int count = recursion_count_;
  const bool held = lock_.IsHeld();
  const bool by_owner = current_thread_is(lock_owner_tid_);
  // State changes only when all three conditions hold; a wrong call leaves the lock as it was and
  // is reported below, once owner_lock_ is free.
  if (count > 0 && held && by_owner) {
    recursion_count_--;
    if (recursion_count_ == 0) lock_.Unlock();
  }
  owner_lock_.Unlock();
  RegionLockCheck(count > 0, "recursion_count_ > 0", "unlock when not held");
  RegionLockCheck(held, "lock_.IsHeld()", "unlock when not held, and recursion_count_ is wrong");
  RegionLockCheck(by_owner, "current_thread_is(lock_owner_tid_)", "unlock by non-holder");
}

bool MemoryRegionMap::LockIsHeld() {
  SpinLockHolder l(&owner_lock_);
  return lock_.IsHeld() && current_thread_is(lock_owner_tid_);
}

// The iterators need more than the lock: a mapping call by the holder itself can add the tenth
// record, apply the batch and erase the node an iterator points to.
MemoryRegionMap::RegionIterator MemoryRegionMap::BeginRegionLocked() {
  RAW_CHECK(LockIsHeld(), "should be held (by this thread)");
  ApplyAllBatchedOps();
  RAW_CHECK(regions_ != nullptr, "");
  return regions_->begin();
}

MemoryRegionMap::RegionIterator MemoryRegionMap::EndRegionLocked() {
  // Unlike BeginRegionLocked, this applies no pending records, so a loop can call it on each step
  // without changing the set.
  RAW_CHECK(LockIsHeld(), "should be held (by this thread)");
  RAW_CHECK(regions_ != nullptr, "");
  return regions_->end();
}

int MemoryRegionMap::NumRegionsLocked() {
  RAW_CHECK(LockIsHeld(), "should be held (by this thread)");
  ApplyAllBatchedOps();
  return regions_ == nullptr ? 0 : static_cast<int>(regions_->size());
}

MemoryRegionMap::RegionIterator MemoryRegionMap::FindRegionIteratorLocked(uintptr_t addr) {
  RAW_CHECK(LockIsHeld(), "should be held (by this thread)");
  RAW_CHECK(regions_ != nullptr, "");
  Region probe;
  probe.end_addr = addr;
  // The end is exclusive, hence upper_bound. With regions [0x1000, 0x3000) and [0x5000, 0x6000),
  // address 0x3000 yields the second, so callers must still compare start_addr. Pending records
  // are not applied here.
  return regions_->upper_bound(probe);
}

bool MemoryRegionMap::FindAndMarkStackRegion(uintptr_t stack_top, Region* result) {
  Lock();
  // The region sought may still be a pending record, for instance when it was mapped just before
  // this call.
  ApplyAllBatchedOps();
  RAW_CHECK(LockIsHeld(), "should be held (by this thread)");
  bool found = false;
  if (regions_ != nullptr) {
    Region probe;
    probe.end_addr = stack_top;
    RegionIterator it = regions_->upper_bound(probe);
    if (it != regions_->end() && it->start_addr <= stack_top) {
      // The mark is set before the copy so that *result carries it too. When no region matches,
      // *result is left untouched.
      RegionMutable(it).holds_stack = true;
      *result = *it;
      found = true;
    }
  }
  Unlock();
  return found;
}

int MemoryRegionMap::PendingRecordsForTesting() {
  Lock();
  const int n = saved_regions_count;
  Unlock();
  return n;
}

// Hooks.

void MemoryRegionMap::MmapHook(const void* result, const void* /*start*/, size_t size,
                               int protection, int flags, int /*fd*/, off_t /*offset*/) {
  if (IsFailedMappingResult(result) || size == 0) return;
  BatchRegion(reinterpret_cast<uintptr_t>(result), RegionRoundUpToPage(size), protection, flags,
              kInsert);
}

void MemoryRegionMap::MunmapHook(const void* start, size_t size, int result) {
  if (size == 0 || result != 0) return;
  BatchRegion(reinterpret_cast<uintptr_t>(start), RegionRoundUpToPage(size), 0, 0, kRemove);
}

void MemoryRegionMap::MremapHook(const void* result, const void* old_addr, size_t old_size,
                                 size_t new_size, int /*flags*/, const void* /*new_addr*/) {
  if (IsFailedMappingResult(result)) return;
  // Removal has to be recorded first. If two pages at A grow in place to four, the reverse order
  // would insert [A, A+4 pages) and then cut its first two pages out again.
  BatchRegion(reinterpret_cast<uintptr_t>(old_addr), RegionRoundUpToPage(old_size), 0, 0, kRemove);
  BatchRegion(reinterpret_cast<uintptr_t>(result), RegionRoundUpToPage(new_size), 0, 0, kInsert);
}

void MemoryRegionMap::SbrkHook(const void* result, ptrdiff_t increment) {
  if (IsFailedMappingResult(result) || increment == 0) return;
  const uintptr_t old_break = reinterpret_cast<uintptr_t>(result);
  // sbrk returns the old break, so the other end is read back. Growing from 0x5000 to 0x6000
  // inserts [0x5000, 0x6000); shrinking back has result 0x6000 and removes that same range.
  const uintptr_t current_break = reinterpret_cast<uintptr_t>(sbrk(0));
  if (increment > 0) {
    BatchRegion(old_break, current_break - old_break, 0, 0, kInsert);
  } else {
    BatchRegion(current_break, old_break - current_break, 0, 0, kRemove);
  }
}

void MemoryRegionMap::BatchRegion(uintptr_t start, size_t size, int protection, int flags,
                                  int op) {
  Lock();
  if (saved_regions_count >= kMaxSavedRegions) {
    RAW_LOG(FATAL, "saved_regions_count: %d, CORE_ARRAYSIZE(saved_regions): %d",
            saved_regions_count, kMaxSavedRegions);
  }
  Region& r = saved_regions[saved_regions_count];
  r.start_addr = start;
  r.end_addr = start + size;
  r.holds_stack = false;
  r.protection = protection;
  r.map_flags = flags;
  r.frame_count = 0;
  r.pending_op = op;
  // A removal creates no region, so it needs no stack and keeps a frame count of 0.
  if (op == kInsert) PopulateCallStack(&r);
  saved_regions_count++;
  // Nine records wait and the tenth triggers the application. Inside an application the record
  // just stays, and the loop already running reaches it.
  if (!recursive_insert && saved_regions_count >= kApplyBatchAt) ApplyAllBatchedOps();
  Unlock();
}

void MemoryRegionMap::ApplyAllBatchedOps() {
  if (recursive_insert) return;  // the outer application picks up the new records
  recursive_insert = true;
  // The count is re-read each time: applying may map memory and append records.
  for (int i = 0; i < saved_regions_count; ++i) {
    const Region r = saved_regions[i];
    switch (r.pending_op) {
      case kRemove:
        RemoveRangeLocked(r.start_addr, r.end_addr);
        break;
      case kInsert:
        // A new mapping may replace older ones, as MAP_FIXED does. Clearing the range first keeps
        // the regions from overlapping, and the other functions search on that basis.
        RemoveRangeLocked(r.start_addr, r.end_addr);
        InsertRegionLocked(r);
        break;
      default:
        RAW_LOG(FATAL, "Invalid region op %d.", r.pending_op);
    }
  }
  // Applied records are cleared: the batch lies in the program's global data, which the heap leak
  // checker scans for pointers, and a stale record's start would keep a block at the start of a
  // mapping alive.
  for (int i = 0; i < saved_regions_count; ++i) saved_regions[i] = Region{};
  saved_regions_count = 0;
  recursive_insert = false;
}

// Cuts [start, end) out of the set, leaving the parts of regions that stick out on either side
// with their stack and flags. Records that node allocation adds meanwhile are not applied until
// later, so the iterator stays valid.
void MemoryRegionMap::RemoveRangeLocked(uintptr_t start, uintptr_t end) {
  if (regions_ == nullptr) return;
  Region probe;
  probe.end_addr = start;
  RegionIterator it = regions_->lower_bound(probe);
  // Regions do not overlap, so ordering by end also orders them by start, and the first one
  // starting at or past end finishes the walk.
  while (it != regions_->end() && it->start_addr < end) {
    if (start <= it->start_addr && it->end_addr <= end) {
      it = regions_->erase(it);
    } else if (it->start_addr < start && end < it->end_addr) {
      Region head = *it;
      head.end_addr = start;
      // Removing [0x2000, 0x3000) from [0x1000, 0x5000) leaves [0x1000, 0x2000) and [0x3000,
      // 0x5000). The tail must shrink before the head goes in, or InsertRegionLocked would find
      // the head already covered and drop it.
      RegionMutable(it).start_addr = end;
      InsertRegionLocked(head);
      ++it;
    } else if (start <= it->start_addr && it->start_addr < end && end < it->end_addr) {
      // Only the start moves, which is not the key, so the node can be changed in place.
      RegionMutable(it).start_addr = end;
      ++it;
    } else if (it->start_addr < start && start < it->end_addr && it->end_addr <= end) {
      Region head = *it;
      head.end_addr = start;
      // The end is the key, so the region is taken out and its head inserted anew: cutting
      // [0x2000, 0x4000) from [0x1000, 0x3000) leaves [0x1000, 0x2000).
      it = regions_->erase(it);
      InsertRegionLocked(head);
    } else {
      // Reached by a region that ends exactly at start, which lower_bound also returns.
      ++it;
    }
  }
}

void MemoryRegionMap::InsertRegionLocked(const Region& region) {
  if (regions_ == nullptr) regions_ = new (regions_storage) RegionSet();
  Region probe;
  probe.end_addr = region.end_addr;
  RegionIterator it = regions_->lower_bound(probe);
  if (it != regions_->end() && it->start_addr <= region.start_addr) return;  // already covered
  Region copy = region;
  copy.pending_op = kInsert;
  regions_->insert(copy);
}

void MemoryRegionMap::PopulateCallStack(Region* region) {
  const int depth = max_stack_depth_;
  region->frame_count = 0;
  // With no depth wanted the region has no frames and caller() gives 0.
  if (depth <= 0) return;
  void* raw[kRawStackFrames];
  int sections[kRawStackFrames];
  const int n = MallocHook::GetCallerStackTraceAndSections(raw, sections, kRawStackFrames, 2,
                                                           &RegionMapUnwinder);
  int first_named_section = -1;
  int vornel_malloc_section = -1;
  for (int i = 0; i < n; ++i) {
    if (sections[i] != core::base_internal::kNoSection && first_named_section < 0) first_named_section = i;
    if (sections[i] == core::base_internal::kVornelMallocSection && vornel_malloc_section < 0) {
      vornel_malloc_section = i;
    }
  }
  if (first_named_section < 0) return;
  // The callers start after the outermost frame of the hook machinery (the invoker, the mapping
  // call, the low-level arena's entry), which may be interleaved with helpers outside the
  // section when they are not inlined.
  const int limit = vornel_malloc_section >= 0 ? vornel_malloc_section : n;
  // Suppose the hook section holds frames 1 and 3 and the allocator's section begins at 6. Then f
  // ends at 3, frames 4 and 5 are recorded, and the marker follows, giving three frames.
  int f = first_named_section;
  for (int i = f + 1; i < limit; ++i) {
    if (sections[i] == core::base_internal::kMallocHookSection) f = i;
  }
  if (vornel_malloc_section >= 0) RAW_CHECK(first_named_section <= vornel_malloc_section, "");
  int recorded = 0;
  const int stop = vornel_malloc_section >= 0 ? vornel_malloc_section : n;
  for (int i = f + 1; i < stop && recorded < depth; ++i) region->frames[recorded++] = raw[i];
  // The marker takes a slot of the requested depth, so a stack already full ends without it.
  const bool ends_in_marker = vornel_malloc_section >= 0 && recorded < depth;
  if (ends_in_marker) {
    region->frames[recorded++] =
        reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(&VornelMallocManagedMemory) + 1);
  }
  if (recorded < depth && n == kRawStackFrames && !ends_in_marker) {
    void* more[kMaxStackDepth];
    const int extra = core::GetStackTrace(more, depth - recorded, n);
    for (int i = 0; i < extra; ++i) region->frames[recorded++] = more[i];
  }
  region->frame_count = recorded;
}
