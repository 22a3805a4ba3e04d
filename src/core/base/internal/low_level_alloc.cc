// The low-level arena allocator: blocks with 32-byte headers, free lists kept as address-ordered
// skip lists with neighbours merged, pages taken from `mmap` 16 at a time.
#include "core/base/internal/low_level_alloc.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/base/internal/call_once.h"
#include "core/base/internal/fork_locks.h"
#include "core/base/internal/malloc_hook.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"

namespace core {
namespace base_internal {

namespace {

// A free node carries `next` pointers for at most this many skip-list levels.
constexpr int kMaxLevels = 30;

constexpr uintptr_t kMagicAllocated = 0x4c833e95U;
constexpr uintptr_t kMagicUnallocated = ~kMagicAllocated;

// Block sizes are multiples of kRoundUpBytes; the smallest block is kMinBlockBytes.
constexpr size_t kRoundUpBytes = 32;
constexpr size_t kMinBlockBytes = 2 * kRoundUpBytes;
// Pages are mapped this many at a time.
constexpr size_t kPagesPerMapping = 16;

// The magic word stored in a header: the state XOR the header's own address, so that a header
// copied elsewhere, or a stray pointer, does not look valid.
uintptr_t Magic(uintptr_t magic, const void* header) {
  return magic ^ reinterpret_cast<uintptr_t>(header);
}

}  // namespace

namespace low_level_alloc_internal {

// Starts every block, free or allocated.
struct BlockHeader {
  uintptr_t size;  // of the whole block, header included
  uintptr_t magic;  // Magic(kMagicAllocated or kMagicUnallocated, this)
  LowLevelAlloc::Arena* arena;
  void* dummy_for_alignment;  // makes the header 32 bytes long
};
static_assert(sizeof(BlockHeader) == kRoundUpBytes);

// A free block as a skip-list node. In an allocated block the caller's memory starts at `levels`;
// in a free block only as many `next` entries exist as fit in the block.
struct FreeNode {
  BlockHeader header;
  int levels;  // skip-list levels in use; for the list head, the levels in use by the list
  FreeNode* next[kMaxLevels];  // next free node at each level, in address order
};
static_assert(offsetof(FreeNode, levels) == sizeof(BlockHeader));

}  // namespace low_level_alloc_internal

using low_level_alloc_internal::BlockHeader;
using low_level_alloc_internal::FreeNode;

struct LowLevelAlloc::Arena {
  explicit Arena(uint32_t flags_value);

  SpinLock mu;  // guards everything below that changes
  FreeNode freelist;  // list head: size 0, unallocated magic, this arena
  int32_t allocation_count;  // blocks currently allocated
  const uint32_t flags;
  const size_t pagesize;
  const size_t rounding;  // block sizes are multiples of this
  const size_t min_size;  // the smallest block
  uint32_t random;  // state of the level generator
};

namespace {

size_t GetPageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

uintptr_t CheckedAdd(uintptr_t a, uintptr_t b) {
  uintptr_t sum = a + b;
  RAW_CHECK(sum >= a, "LowLevelAlloc arithmetic overflow");
  return sum;
}

// `addr` rounded up to a multiple of `align`, a power of two.
uintptr_t RoundUp(uintptr_t addr, uintptr_t align) {
  return CheckedAdd(addr, align - 1) & ~(align - 1);
}

// The number of halvings that bring `size` down to at most `base`.
int IntLog2(size_t size, size_t base) {
  int result = 0;
  for (size_t i = size; i > base; i >>= 1) ++result;
  return result;
}

// A random level increment of at least 1, geometrically distributed; advances *state.
int Random(uint32_t* state) {
  uint32_t r = *state;
  int result = 1;
  while ((((r = r * 1103515245 + 12345) >> 30) & 1) == 0) ++result;
  *state = r;
  return result;
}

// How many levels a node of `size` bytes gets: larger nodes tend to get more, so that a search for
// a large block can skip small ones. Without `random` the count is deterministic.
int SkipListLevels(size_t size, size_t base, uint32_t* random) {
  const size_t max_fit = (size - offsetof(FreeNode, next)) / sizeof(FreeNode*);
  int level = IntLog2(size, base) + (random != nullptr ? Random(random) : 1);
  if (static_cast<size_t>(level) > max_fit) level = static_cast<int>(max_fit);
  RAW_CHECK(level >= 1, "block not big enough for even one level");
  if (level > kMaxLevels - 1) level = kMaxLevels - 1;
  return level;
}

// Fills prev[] with the last node before `e` at each level in use and returns the first node at
// or after `e`, or null when the list uses no level.
FreeNode* SkipListSearch(FreeNode* head, FreeNode* e, FreeNode** prev) {
  FreeNode* p = head;
  for (int level = head->levels - 1; level >= 0; --level) {
    for (FreeNode* n; (n = p->next[level]) != nullptr && n < e;) p = n;
    prev[level] = p;
  }
  return head->levels == 0 ? nullptr : prev[0]->next[0];
}

void SkipListInsert(FreeNode* head, FreeNode* e, FreeNode** prev) {
  SkipListSearch(head, e, prev);
  for (; head->levels < e->levels; ++head->levels) prev[head->levels] = head;
  for (int i = 0; i != e->levels; ++i) {
    e->next[i] = prev[i]->next[i];
    prev[i]->next[i] = e;
  }
}

void SkipListDelete(FreeNode* head, FreeNode* e, FreeNode** prev) {
  FreeNode* found = SkipListSearch(head, e, prev);
  RAW_CHECK(e == found, "element not in freelist");
  for (int i = 0; i != e->levels; ++i) {
    if (prev[i]->next[i] == e) prev[i]->next[i] = e->next[i];
  }
  while (head->levels > 0 && head->next[head->levels - 1] == nullptr) --head->levels;
}

// The successor of `prev` at level i, checked for consistency.
FreeNode* Next(int i, FreeNode* prev, LowLevelAlloc::Arena* arena) {
  RAW_CHECK(i < prev->levels, "too few levels in Next()");
  FreeNode* next = prev->next[i];
  if (next != nullptr) {
    RAW_CHECK(next->header.magic == Magic(kMagicUnallocated, &next->header),
              "bad magic number in Next()");
    RAW_CHECK(next->header.arena == arena, "bad arena pointer in Next()");
    if (prev != &arena->freelist) {
      RAW_CHECK(prev < next, "unordered freelist");
      RAW_CHECK(reinterpret_cast<char *>(prev) + prev->header.size < reinterpret_cast<char *>(next),
                "malformed freelist");
    }
  }
  return next;
}

// Merges `a` with its level-0 successor when the two are adjacent in memory.
void Coalesce(FreeNode* a) {
  FreeNode* n = a->next[0];
  if (n == nullptr || reinterpret_cast<char*>(a) + a->header.size != reinterpret_cast<char*>(n)) {
    return;
  }
  LowLevelAlloc::Arena* arena = a->header.arena;
  a->header.size += n->header.size;
  n->header.magic = 0;
  n->header.arena = nullptr;
  FreeNode* prev[kMaxLevels];
  SkipListDelete(&arena->freelist, n, prev);
  SkipListDelete(&arena->freelist, a, prev);
  a->levels = SkipListLevels(a->header.size, arena->min_size, &arena->random);
  SkipListInsert(&arena->freelist, a, prev);
}

// Puts the allocated block whose caller memory starts at `v` on the arena's free list and merges
// it with free neighbours. The arena's lock is held.
void AddToFreelist(void* v, LowLevelAlloc::Arena* arena) {
  FreeNode* f = reinterpret_cast<FreeNode*>(reinterpret_cast<char*>(v) - sizeof(f->header));
  RAW_CHECK(f->header.magic == Magic(kMagicAllocated, &f->header),
            "bad magic number in AddToFreelist()");
  RAW_CHECK(f->header.arena == arena, "bad arena pointer in AddToFreelist()");
  f->levels = SkipListLevels(f->header.size, arena->min_size, &arena->random);
  FreeNode* prev[kMaxLevels];
  SkipListInsert(&arena->freelist, f, prev);
  f->header.magic = Magic(kMagicUnallocated, &f->header);
  Coalesce(f);        // with the successor
  Coalesce(prev[0]);  // the predecessor with this node
}

// Holds an arena's lock, with all signals blocked first for a signal-safe arena. Must be left
// explicitly before it goes out of scope.
class ArenaLock {
 public:
  explicit ArenaLock(LowLevelAlloc::Arena* arena) : arena_(arena) {
    if ((arena->flags & LowLevelAlloc::kSignalSafe) != 0) {
      sigset_t all;
      sigfillset(&all);
      mask_valid_ = pthread_sigmask(SIG_BLOCK, &all, &mask_) == 0;
    }
    arena_->mu.Lock();
  }
  ~ArenaLock() { RAW_CHECK(left_, "haven't left Arena region"); }
  ArenaLock(const ArenaLock&) = delete;
  ArenaLock& operator=(const ArenaLock&) = delete;

  void Leave() {
    arena_->mu.Unlock();
    if (mask_valid_) {
      const int err = pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
      if (err != 0) RAW_LOG(FATAL, "pthread_sigmask failed: %d", err);
    }
    left_ = true;
  }

 private:
  LowLevelAlloc::Arena* arena_;
  bool left_ = false;
  bool mask_valid_ = false;
  sigset_t mask_;
};

// The three global arenas live in static storage and are built together on first use.
CORE_CONST_INIT once_flag create_globals_once;
alignas(LowLevelAlloc::Arena) unsigned char default_arena_storage[sizeof(LowLevelAlloc::Arena)];
alignas(LowLevelAlloc::Arena) unsigned char unhooked_arena_storage[sizeof(LowLevelAlloc::Arena)];
alignas(LowLevelAlloc::Arena) unsigned char
    unhooked_async_sig_safe_arena_storage[sizeof(LowLevelAlloc::Arena)];

void CreateGlobalArenas() {
  new (&default_arena_storage) LowLevelAlloc::Arena(LowLevelAlloc::kCallHooks);
  new (&unhooked_arena_storage) LowLevelAlloc::Arena(0);
  new (&unhooked_async_sig_safe_arena_storage) LowLevelAlloc::Arena(LowLevelAlloc::kSignalSafe);
}

void EnsureGlobalArenas() {
  LowLevelCallOnce(&create_globals_once, CreateGlobalArenas);
}

LowLevelAlloc::Arena* UnhookedAsyncSigSafeArena() {
  EnsureGlobalArenas();
  return reinterpret_cast<LowLevelAlloc::Arena*>(&unhooked_async_sig_safe_arena_storage);
}

// The global arenas' locks across fork (rank kLowLevelArenas in core/base/internal/fork_locks.h):
// a thread allocates from them at its first contended mutex (its identity) and its first log
// record, so a child made while another thread held one would wait there for ever at the first
// of those of its own. Signals stay blocked while they are held, as for the signal-safe arena's
// own sections; the mask is the forking thread's, which is the child's only thread.
constinit thread_local sigset_t mask_before_fork{};
constinit thread_local bool mask_before_fork_valid = false;

LowLevelAlloc::Arena* GlobalArena(int i) {
  unsigned char* const storage[] = {default_arena_storage, unhooked_arena_storage,
                                    unhooked_async_sig_safe_arena_storage};
  return reinterpret_cast<LowLevelAlloc::Arena*>(storage[i]);
}
constexpr int kGlobalArenas = 3;

void RestoreMaskAfterFork() {
  if (mask_before_fork_valid) pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr);
  mask_before_fork_valid = false;
}
void LockGlobalArenasBeforeFork() {
  EnsureGlobalArenas();
  sigset_t all;
  sigfillset(&all);
  mask_before_fork_valid = pthread_sigmask(SIG_BLOCK, &all, &mask_before_fork) == 0;
  for (int i = 0; i < kGlobalArenas; ++i) GlobalArena(i)->mu.Lock();
}
void UnlockGlobalArenasAfterFork() {
  for (int i = kGlobalArenas - 1; i >= 0; --i) GlobalArena(i)->mu.Unlock();
  RestoreMaskAfterFork();
}
// The forking thread holds them and is the child's only thread: they start afresh, unheld.
void ResetGlobalArenasInChild() {
  for (int i = 0; i < kGlobalArenas; ++i) new (&GlobalArena(i)->mu) SpinLock(kKernelOnly);
  RestoreMaskAfterFork();
}

// Among the static initialisers, while the program has one thread.
[[maybe_unused]] const bool global_arenas_fork_locks_registered =
    RegisterForkLocks(ForkLockRank::kLowLevelArenas, &LockGlobalArenasBeforeFork,
                      &UnlockGlobalArenasAfterFork, &ResetGlobalArenasInChild);

// Allocates a block of at least `request` bytes of caller memory; 0 gives null. Calls no hook.
void* DoAllocWithArena(size_t request, LowLevelAlloc::Arena* arena) {
  if (request == 0) return nullptr;
  ArenaLock section(arena);
  const size_t req_rnd = RoundUp(CheckedAdd(request, sizeof(BlockHeader)), arena->rounding);
  FreeNode* s;
  for (;;) {
    // The level at which every node is at least as large as a node of req_rnd bytes would be.
    const int i = SkipListLevels(req_rnd, arena->min_size, nullptr) - 1;
    if (i < arena->freelist.levels) {
      FreeNode* before = &arena->freelist;
      while ((s = Next(i, before, arena)) != nullptr && s->header.size < req_rnd) before = s;
      if (s != nullptr) break;
    }
    // Nothing fits: map more pages, with the lock released (signals stay blocked).
    arena->mu.Unlock();
    const size_t new_pages_size = RoundUp(req_rnd, arena->pagesize * kPagesPerMapping);
    void* new_pages;
    if ((arena->flags & LowLevelAlloc::kSignalSafe) != 0) {
      new_pages = MallocHook::UnhookedMMap(nullptr, new_pages_size, PROT_WRITE | PROT_READ,
                                           MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    } else {
      new_pages = mmap(nullptr, new_pages_size, PROT_WRITE | PROT_READ,
                       MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    }
    if (new_pages == MAP_FAILED) RAW_LOG(FATAL, "mmap error: %d", errno);
    arena->mu.Lock();
    s = reinterpret_cast<FreeNode*>(new_pages);
    s->header.size = new_pages_size;
    s->header.magic = Magic(kMagicAllocated, &s->header);
    s->header.arena = arena;
    AddToFreelist(&s->levels, arena);
  }
  FreeNode* prev[kMaxLevels];
  SkipListDelete(&arena->freelist, s, prev);
  // Split off the rest when it can stand as a block of its own.
  if (CheckedAdd(req_rnd, arena->min_size) <= s->header.size) {
    FreeNode* n = reinterpret_cast<FreeNode*>(reinterpret_cast<char*>(s) + req_rnd);
    n->header.size = s->header.size - req_rnd;
    n->header.magic = Magic(kMagicAllocated, &n->header);
    n->header.arena = arena;
    s->header.size = req_rnd;
    AddToFreelist(&n->levels, arena);
  }
  s->header.magic = Magic(kMagicAllocated, &s->header);
  arena->allocation_count++;
  section.Leave();
  return &s->levels;
}

}  // namespace

LowLevelAlloc::Arena::Arena(uint32_t flags_value)
    : mu(kKernelOnly),
      allocation_count(0),
      flags(flags_value),
      pagesize(GetPageSize()),
      rounding(kRoundUpBytes),
      min_size(kMinBlockBytes),
      random(0) {
  freelist.header.size = 0;
  freelist.header.magic = Magic(kMagicUnallocated, &freelist.header);
  freelist.header.arena = this;
  freelist.header.dummy_for_alignment = nullptr;
  freelist.levels = 0;
  memset(freelist.next, 0, sizeof(freelist.next));
}

LowLevelAlloc::Arena* LowLevelAlloc::DefaultArena() {
  EnsureGlobalArenas();
  return reinterpret_cast<Arena*>(&default_arena_storage);
}

LowLevelAlloc::Arena* LowLevelAlloc::UnhookedArena() {
  EnsureGlobalArenas();
  return reinterpret_cast<Arena*>(&unhooked_arena_storage);
}

LowLevelAlloc::Arena* LowLevelAlloc::NewArena(uint32_t flags) {
  Arena* meta_data_arena = DefaultArena();
  if ((flags & kSignalSafe) != 0) {
    meta_data_arena = UnhookedAsyncSigSafeArena();
  } else if ((flags & kCallHooks) == 0) {
    meta_data_arena = UnhookedArena();
  }
  return new (AllocWithArena(sizeof(Arena), meta_data_arena)) Arena(flags);
}

bool LowLevelAlloc::DeleteArena(Arena* arena) {
  RAW_CHECK(arena != nullptr && arena != DefaultArena() && arena != UnhookedArena(),
            "may not delete default arena");
  ArenaLock section(arena);
  if (arena->allocation_count != 0) {
    section.Leave();
    return false;
  }
  // With nothing allocated, every free node is a whole mapping (or several adjacent ones).
  while (arena->freelist.next[0] != nullptr) {
    FreeNode* region = arena->freelist.next[0];
    size_t size = region->header.size;
    arena->freelist.next[0] = region->next[0];
    RAW_CHECK(region->header.magic == Magic(kMagicUnallocated, &region->header),
              "bad magic number in DeleteArena()");
    RAW_CHECK(region->header.arena == arena, "bad arena pointer in DeleteArena()");
    RAW_CHECK(size % arena->pagesize == 0, "empty arena has non-page-aligned block size");
    RAW_CHECK(reinterpret_cast<uintptr_t>(region) % arena->pagesize == 0,
              "empty arena has non-page-aligned block");
    int munmap_result;
    if ((arena->flags & kSignalSafe) == 0) {
      munmap_result = munmap(region, size);
    } else {
      munmap_result = MallocHook::UnhookedMUnmap(region, size);
    }
    if (munmap_result != 0) {
      RAW_LOG(FATAL, "LowLevelAlloc::DeleteArena: munmap failed: %d", errno);
    }
  }
  section.Leave();
  arena->~Arena();
  Free(arena);
  return true;
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void* LowLevelAlloc::Alloc(size_t request) {
  void* result = DoAllocWithArena(request, DefaultArena());
  MallocHook::InvokeNewHook(MallocHook::NewInfo{result, request, 0});
  return result;
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void* LowLevelAlloc::AllocWithArena(size_t request,
                                                                       Arena* arena) {
  RAW_CHECK(arena != nullptr, "must pass a valid arena");
  void* result = DoAllocWithArena(request, arena);
  if ((arena->flags & kCallHooks) != 0) {
    MallocHook::InvokeNewHook(MallocHook::NewInfo{result, request, 0});
  }
  return result;
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void LowLevelAlloc::Free(void* block) {
  if (block == nullptr) return;
  FreeNode* f = reinterpret_cast<FreeNode*>(reinterpret_cast<char*>(block) - sizeof(f->header));
  // Checked before the header's arena pointer is trusted: a block freed twice may have been
  // merged into a neighbour, which clears its magic and arena.
  RAW_CHECK(f->header.magic == Magic(kMagicAllocated, &f->header), "bad magic number in Free()");
  Arena* arena = f->header.arena;
  if ((arena->flags & kCallHooks) != 0) {
    MallocHook::InvokeDeleteHook(MallocHook::DeleteInfo{block, 0});
  }
  ArenaLock section(arena);
  AddToFreelist(block, arena);
  RAW_CHECK(arena->allocation_count > 0, "nothing in arena to free");
  arena->allocation_count--;
  section.Leave();
}

}  // namespace base_internal
}  // namespace core
