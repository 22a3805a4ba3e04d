// The heap leak checker's memory-map scan and liveness walk: every heap object reachable from the
// roots (thread stacks and registers, writable global data less mapped heap and stack regions,
// ignored objects, allocations made while checking was disabled or by a few system libraries) is
// marked live in the heap profile table. Runs holding the heap-checker lock (and, for the walk,
// the memory region map's lock); all memory comes from the checker's arena.
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/heap_checker.h"
#include "base/internal/heap_checker_state.h"
#include "base/linuxthreads.h"
#include "base/memory_region_map.h"
#include "base/proc_maps.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/sysinfo.h"

namespace hc = base::internal::heapcheck;

namespace {

using hc::AllocObject;
using hc::STLAllocator;

using LiveObjectsStack = std::vector<AllocObject, STLAllocator<AllocObject>>;
using StackTopSet = std::set<uintptr_t, std::less<uintptr_t>, STLAllocator<uintptr_t>>;
using ArenaString = std::basic_string<char, std::char_traits<char>, STLAllocator<char>>;
using LibraryLiveObjectsStacks =
    std::map<ArenaString, LiveObjectsStack, std::less<ArenaString>,
             STLAllocator<std::pair<const ArenaString, LiveObjectsStack>>>;
using RegisterVector = std::vector<uintptr_t, STLAllocator<uintptr_t>>;

// State of one walk.
LiveObjectsStack* live_objects = nullptr;
// Every registered stack top, including those whose memory was not found. HoldsStackTop searches
// it in address order, hence an ordered set.
StackTopSet* stack_tops = nullptr;
// Writable mappings grouped by file name. Null while global data is not scanned, and null again
// once IgnoreNonThreadLiveObjectsLocked has used them.
LibraryLiveObjectsStacks* library_live_objects = nullptr;
pid_t self_thread_pid = 0;
const void* self_thread_stack_top = nullptr;
int thread_listing_status = 0;  // 0 not started, 1 callback started, 2 callback completed

// The bounds of the heap's addresses for one walk. The state's min_heap_address is the start of
// the lowest block ever allocated and lies in the program's global data, which the walk scans as a
// root: that block would never be reported. While the walk runs the bounds live here, in the
// checker's arena, and the state holds no address.
struct WalkHeapBounds {
  uintptr_t min_address;
  uintptr_t max_address;
};
WalkHeapBounds* walk_heap_bounds = nullptr;

// Kept across walks: 0 toward higher addresses, 1 toward lower, 2 not yet determined.
enum StackDirection { GROWS_TOWARDS_HIGH_ADDRESSES, GROWS_TOWARDS_LOW_ADDRESSES, UNKNOWN_DIRECTION };
StackDirection stack_growth = UNKNOWN_DIRECTION;

constexpr size_t kWalkWordBytes = sizeof(void*);
constexpr uintptr_t kThreadRedZoneBytes = 128;  // below the stack pointer, usable by leaf code
// The register set is scanned as plain words, 27 words of 8 bytes or 216 bytes for each thread, so
// its size must divide evenly into words.
constexpr size_t kThreadRegisterWords = sizeof(user_regs_struct) / sizeof(uintptr_t);
static_assert(kThreadRegisterWords == 27, "the x86-64 general register set");

// Must stay out of line: the two addresses tell the direction only if `local` lives in a deeper
// frame than the caller's variable. The asm statement makes `local` a real stack object.
__attribute__((noinline)) StackDirection GetStackDirection(const uintptr_t* caller_local) {
  uintptr_t local = 0;
  asm volatile("" : : "r"(&local) : "memory");
  const uintptr_t here = reinterpret_cast<uintptr_t>(&local);
  const uintptr_t there = reinterpret_cast<uintptr_t>(caller_local);
  if (here < there) return GROWS_TOWARDS_LOW_ADDRESSES;
  if (here > there) return GROWS_TOWARDS_HIGH_ADDRESSES;
  RAW_CHECK(0, "");
  return UNKNOWN_DIRECTION;
}

// Whether `name` contains `library` (such as "/libdl") followed by "-" or "." at its first
// occurrence.
bool IsLibraryNamed(const char* name, const char* library) {
  const char* p = strstr(name, library);
  if (p == nullptr) return false;
  // At worst this reads the terminating null, which matches neither character.
  // "/usr/lib/libdl-2.36.so" gives '-' and matches; "/lib/libdlx/libdl.so" gives 'x' and does not,
  // as later occurrences are not tried.
  const char next = p[strlen(library)];
  return next == '-' || next == '.';
}

// Pushes the used part of the stack in [start, end) whose top is `top`.
void PushStackPart(uintptr_t top, uintptr_t start, uintptr_t end) {
  // The used part lies between the top and the end the stack started from. For [0x7000, 0x9000)
  // with top 0x8800 growing down, 0x800 bytes from 0x8800 are pushed; growing up, 0x1800 bytes
  // from 0x7000.
  if (stack_growth == GROWS_TOWARDS_LOW_ADDRESSES) {
    live_objects->push_back(
        AllocObject{reinterpret_cast<const void*>(top), end - top, HeapLeakChecker::THREAD_STACK});
  } else {
    live_objects->push_back(AllocObject{reinterpret_cast<const void*>(start), top - start,
                                        HeapLeakChecker::THREAD_STACK});
  }
}

// Queues the used part of one thread's stack as a root. The memory region map is asked first; a
// stack it does not know is looked up in the writable mappings, which must therefore have been
// recorded before this call.
void RegisterStackLocked(const void* top_ptr) {
  const uintptr_t top = reinterpret_cast<uintptr_t>(top_ptr);
  // Recorded before the lookups, so HoldsStackTop knows this top even when no memory is found for
  // it.
  stack_tops->insert(top);
  if (stack_growth == UNKNOWN_DIRECTION) {
    uintptr_t local = 0;
    stack_growth = GetStackDirection(&local);
  }
  MemoryRegionMap::Region region;
  if (MemoryRegionMap::FindAndMarkStackRegion(top, &region)) {
    PushStackPart(top, region.start_addr, region.end_addr);
    return;
  }
  // Without global data there are no recorded mappings and library_live_objects is null, so the
  // loop below must not be reached.
  if (!hc::g_heap_check_ignore_global_live) return;
  for (auto& [name, ranges] : *library_live_objects) {
    for (auto it = ranges.begin(); it != ranges.end(); ++it) {
      const uintptr_t start = reinterpret_cast<uintptr_t>(it->ptr);
      const uintptr_t end = start + it->size;
      if (!(start <= top && top < end)) continue;
      // Narrow the mapping to the stack's own part, between the recorded regions around it.
      uintptr_t stack_start = start;
      // Example: mapping [0x1000, 0x9000), top 0x5000, regions [0x2000, 0x3000) and [0x7000,
      // 0x8000). The nearest region above sets stack_end to 0x7000 and the nearest below sets
      // stack_start to 0x3000.
      uintptr_t stack_end = end;
      for (auto r = MemoryRegionMap::BeginRegionLocked(); r != MemoryRegionMap::EndRegionLocked();
           ++r) {
        if (top < r->start_addr && r->start_addr < stack_end) stack_end = r->start_addr;
        if (r->end_addr <= top && stack_start < r->end_addr) stack_start = r->end_addr;
      }
      PushStackPart(top, stack_start, stack_end);
      // The stack leaves the mapping list so that its unused part is not scanned as global data
      // later. Erasing and pushing invalidate `it`, so only the copied bounds are used from here
      // on, and the function returns without resuming either loop.
      ranges.erase(it);
      // What lies on either side of the stack stays global data. In the example above these are
      // [0x1000, 0x3000) and [0x7000, 0x9000).
      if (start < stack_start) {
        ranges.push_back(AllocObject{reinterpret_cast<const void*>(start), stack_start - start,
                                     HeapLeakChecker::WRITABLE_MAPPING});
      }
      if (stack_end < end) {
        ranges.push_back(AllocObject{reinterpret_cast<const void*>(stack_end), end - stack_end,
                                     HeapLeakChecker::WRITABLE_MAPPING});
      }
      return;
    }
  }
  RAW_LOG(ERROR, "Memory region for stack at %p not found. Will likely report false leak positives.",
          top_ptr);
}

// Whether a heap object lies under a registered stack top (stacks are scanned by their used part).
bool HoldsStackTop(uintptr_t start, size_t size) {
  // The lowest top at or above `start` decides, as any other candidate is higher still. With a top
  // at 0x5000, an object at 0x4000 of 0x2000 bytes holds it; one of 0x1000 bytes ends just before
  // it and does not.
  auto it = stack_tops->lower_bound(start);
  return it != stack_tops->end() && *it < start + size;
}

}  // namespace

// Makes one pass over the process's mappings for either task. The result describes how far the
// listing can be relied on; whatever was recorded during the pass is kept even when no shared
// library was seen.
HeapLeakChecker::ProcMapsResult HeapLeakChecker::UseProcMapsLocked(ProcMapsTask task) {
  ProcMapsIterator::Buffer buffer;
  ProcMapsIterator it(0, &buffer);
  if (!it.Valid()) {
    RAW_LOG(ERROR, "Could not open /proc/self/maps: errno=%d. Libraries will not be handled correctly.",
            errno);
    return CANT_OPEN_PROC_MAPS;
  }
  uint64_t start, end, offset;
  int64_t inode;
  char *permissions, *filename;
  bool saw_shared_lib = false;
  bool saw_nonzero_inode = false;
  bool saw_shared_lib_with_nonzero_inode = false;
  while (it.Next(&start, &end, &permissions, &offset, &inode, &filename)) {
    // An empty or reversed range is skipped, since the size computed below would be zero or wrap
    // around. It is reported only when a file backs it.
    if (start >= end) {
      if (inode != 0) {
        RAW_LOG(ERROR, "Errors reading /proc/self/maps. Some global memory regions will not be "
                       "handled correctly.");
      }
      continue;
    }
    if (inode != 0) saw_nonzero_inode = true;
    const bool is_shared_lib =
        (strstr(filename, "lib") != nullptr && strstr(filename, ".so") != nullptr) ||
        strstr(filename, ".dll") != nullptr || strstr(filename, ".dylib") != nullptr ||
        strstr(filename, ".bundle") != nullptr;
    if (is_shared_lib) {
      saw_shared_lib = true;
      if (inode != 0) saw_shared_lib_with_nonzero_inode = true;
    }
    switch (task) {
      case DISABLE_LIBRARY_ALLOCS:
        // Checks are disabled by the code addresses found in allocation stacks, so only private
        // executable mappings of files matter here.
        if (inode != 0 && strncmp(permissions, "r-xp", 4) == 0) {
          DisableLibraryAllocsLocked(filename, start, end);
        }
        break;
      case RECORD_GLOBAL_DATA:
        // The process heap proper ("[heap]", the break area) holds heap objects, each recorded
        // in the table; it is no global data.
        if (strchr(permissions, 'w') != nullptr && strcmp(filename, "[heap]") != 0) {
          // One file usually has several writable mappings; they share a key and are scanned as
          // one group. All mappings without a name form a single group too.
          const char* key = filename[0] == '\0' ? "UNNAMED" : filename;
          (*library_live_objects)[ArenaString(key)].push_back(
              AllocObject{reinterpret_cast<const void*>(start), end - start, WRITABLE_MAPPING});
        }
        break;
    }
  }
  // Once any mapping shows an inode, a library name counts only together with one. If every inode
  // reads as zero, the field tells nothing and the name alone decides.
  if (saw_nonzero_inode) saw_shared_lib = saw_shared_lib_with_nonzero_inode;
  if (!saw_shared_lib) {
    RAW_LOG(ERROR, "No shared libs detected. Will likely report false leak positives for "
                   "statically linked executables.");
    return NO_SHARED_LIBS_IN_PROC_MAPS;
  }
  return PROC_MAPS_USED;
}

void HeapLeakChecker::DisableLibraryAllocsLocked(const char* library, uintptr_t start,
                                                 uintptr_t end) {
  int depth = 0;
  // "/libjvmstatagent" needs its own entry: "/libjvm" is followed by 's' there, which
  // IsLibraryNamed rejects.
  for (const char* name : {"/libpthread", "/libdl", "/libcrypto", "/libjvm", "/libjvmstatagent",
                           "/libzip"}) {
    if (IsLibraryNamed(library, name)) {
      depth = 1;
      break;
    }
  }
  // "/lib64/ld-linux-x86-64.so.2" matches because '-' follows "/ld"; "/usr/lib/ldap.so" does not,
  // because 'a' follows.
  if (depth == 0 && IsLibraryNamed(library, "/ld")) depth = 2;
  if (depth == 0) return;
  DisableChecksFromToLocked(start, end, depth);
  // These libraries' code ranges are kept a second time, to recognise by caller the regions they
  // mapped. IgnoreNonThreadLiveObjectsLocked leaves such regions in global data instead of cutting
  // them out.
  if (IsLibraryNamed(library, "/libpthread") || IsLibraryNamed(library, "/libdl") ||
      IsLibraryNamed(library, "/ld")) {
    if (hc::global_region_caller_ranges == nullptr) {
      hc::global_region_caller_ranges = hc::NewInArena<hc::GlobalRegionCallerRangeMap>();
    }
    // Keyed by end with the start as value, so upper_bound on an address finds the one range that
    // could contain it. A repeated scan finds the key present and changes nothing.
    hc::global_region_caller_ranges->emplace(end, start);
  }
}

// Adds a code range, creating the map on first use. Repeating an identical range is harmless,
// which lets the mappings be scanned more than once; the same end with another start or depth
// aborts the process.
void HeapLeakChecker::DisableChecksFromToLocked(uintptr_t start, uintptr_t end, int max_depth) {
  if (hc::disabled_ranges == nullptr) hc::disabled_ranges = hc::NewInArena<hc::DisabledRangeMap>();
  auto [it, added] = hc::disabled_ranges->emplace(end, hc::RangeValue{start, max_depth});
  if (!added && (it->second.start_address != start || it->second.max_depth != max_depth)) {
    RAW_LOG(FATAL, "Two DisableChecksToHereFrom calls conflict: (%p, %p, %d) vs. (%p, %p, %d)",
            reinterpret_cast<void*>(it->second.start_address), reinterpret_cast<void*>(end),
            it->second.max_depth, reinterpret_cast<void*>(start), reinterpret_cast<void*>(end),
            max_depth);
  }
}

// Runs one complete walk: sets up the walk's state in the arena, scans all roots, then frees that
// state and restores the heap bounds and the object size limit. `self_stack_top` marks where the
// used part of the calling thread's stack begins.
void HeapLeakChecker::IgnoreAllLiveObjectsLocked(const void* self_stack_top) {
  // Walks cannot nest, as they share the state above.
  RAW_CHECK(live_objects == nullptr, "");
  live_objects = hc::NewInArena<LiveObjectsStack>();
  // The bounds must be copied before the two assignments below overwrite them.
  walk_heap_bounds =
      hc::NewInArena<WalkHeapBounds>(WalkHeapBounds{hc::min_heap_address, hc::max_heap_address});
  hc::min_heap_address = ~uintptr_t{0};
  hc::max_heap_address = 0;
  stack_tops = hc::NewInArena<StackTopSet>();
  if (hc::g_heap_check_ignore_global_live) {
    library_live_objects = hc::NewInArena<LibraryLiveObjectsStacks>();
  }
  const size_t old_max_heap_object_size = hc::max_heap_object_size;
  const int64_t max_offset = core::GetFlag(FLAGS_heap_check_max_pointer_offset);
  // The limit can only shrink the search: with a largest object of 5000 bytes, a flag of 1024
  // gives 1024, and with a largest object of 500 it stays 500. The value -1 leaves pointers to any
  // depth inside an object valid.
  if (max_offset != -1 && static_cast<uint64_t>(max_offset) < hc::max_heap_object_size) {
    hc::max_heap_object_size = static_cast<size_t>(max_offset);
  }
  thread_listing_status = 0;
  // The checking thread's stack is registered by its top below; ptrace skips it.
  self_thread_pid = core::base_internal::GetTID();
  self_thread_stack_top = self_stack_top;

  // The roots outside other threads are scanned exactly once: by the callback while the threads
  // are stopped, or below if the callback never got that far.
  bool need_to_ignore_non_thread_objects = true;
  if (core::GetFlag(FLAGS_heap_check_ignore_thread_live)) {
    const int r = ListAllProcessThreads(nullptr, &IgnoreLiveThreadsLocked);
    need_to_ignore_non_thread_objects = r < 0;
    if (r < 0) {
      RAW_LOG(WARNING, "Thread finding failed with %d errno=%d", r, errno);
      // The listing failed only after the callback had done everything, the non-thread roots
      // included, so those must not be scanned again.
      if (thread_listing_status == 2) {
        RAW_LOG(INFO, "Thread finding callback finished ok; hopefully everything is fine");
        need_to_ignore_non_thread_objects = false;
      } else if (thread_listing_status == 1) {
        // A callback that stopped midway leaves the walk half done, and it may not have resumed
        // the threads, so continuing is not possible.
        RAW_LOG(FATAL, "Thread finding callback was interrupted or crashed; can't fix this");
      } else {
        RAW_LOG(ERROR, "Could not find thread stacks. Will likely report false leak positives.");
      }
    } else if (r > 0) {
      RAW_LOG(ERROR, "Thread stacks not found for %d threads. Will likely report false leak "
                     "positives.",
              r);
    }
  } else {
    RAW_LOG(WARNING, "Not looking for thread stacks; objects reachable only from there will be "
                     "reported as leaks");
  }
  if (need_to_ignore_non_thread_objects) {
    // The callback never started, so the mappings have not been recorded yet.
    if (hc::g_heap_check_ignore_global_live) UseProcMapsLocked(RECORD_GLOBAL_DATA);
    IgnoreNonThreadLiveObjectsLocked();
  }
  if (library_live_objects != nullptr) hc::DeleteAndNull(&library_live_objects);
  hc::DeleteAndNull(&live_objects);
  hc::DeleteAndNull(&stack_tops);
  // Restored only now that scanning is over, and before the structure holding the saved values is
  // freed.
  hc::min_heap_address = walk_heap_bounds->min_address;
  hc::max_heap_address = walk_heap_bounds->max_address;
  hc::DeleteAndNull(&walk_heap_bounds);
  hc::max_heap_object_size = old_max_heap_object_size;
}

// Called by ListAllProcessThreads with the other threads stopped. It scans their stacks, then
// their registers, then the remaining roots, and only then resumes them, so references cannot move
// during the walk. Returns the number of threads that could not be handled.
int HeapLeakChecker::IgnoreLiveThreadsLocked(void* /*parameter*/, int num_threads,
                                             pid_t* thread_pids, va_list /*ap*/) {
  thread_listing_status = 1;
  // Comes before the loop because RegisterStackLocked may have to find a stack among these
  // mappings.
  if (hc::g_heap_check_ignore_global_live) UseProcMapsLocked(RECORD_GLOBAL_DATA);
  int failures = 0;
  RegisterVector* registers = hc::NewInArena<RegisterVector>();
  for (int i = 0; i < num_threads; ++i) {
    if (thread_pids[i] == self_thread_pid) continue;
    user_regs_struct regs;
    iovec io{&regs, sizeof(regs)};
    if (ptrace(PTRACE_GETREGSET, thread_pids[i], reinterpret_cast<void*>(NT_PRSTATUS), &io) != 0) {
      // Saved at once, since later calls may change errno.
      const int err = errno;
      RAW_LOG(ERROR, "ptrace failed: %s(%d)", strerror(err), err);
      failures++;
      continue;
    }
    // The kernel writes back how many bytes it filled in; a different length would mean that
    // `regs` does not have the expected layout.
    if (io.iov_len != sizeof(regs)) {
      RAW_LOG(ERROR, "Unexpected registers size %zd != %zd", static_cast<ssize_t>(io.iov_len),
              static_cast<ssize_t>(sizeof(regs)));
      failures++;
      continue;
    }
    const uintptr_t* words = reinterpret_cast<const uintptr_t*>(&regs);
    // Each register is taken as a possible pointer. Two threads give 54 words, or 432 bytes,
    // scanned as one range.
    registers->insert(registers->end(), words, words + kThreadRegisterWords);
    // The registers were already added and still serve as roots; only the stack is lost.
    // Subtracting the red zone from zero would wrap around.
    if (regs.rsp == 0) {
      failures++;
      continue;
    }
    // Leaf code may hold its only reference below the stack pointer, so the top is moved down:
    // 0x1080 becomes 0x1000.
    RegisterStackLocked(reinterpret_cast<const void*>(regs.rsp - kThreadRedZoneBytes));
  }
  IgnoreLiveObjectsLocked("threads stack data", "");
  // Pushed only after the loop, because a growing vector moves its storage and an earlier data()
  // pointer would dangle.
  if (!registers->empty()) {
    live_objects->push_back(AllocObject{registers->data(), registers->size() * kWalkWordBytes,
                                        THREAD_REGS});
    IgnoreLiveObjectsLocked("threads register data", "");
  }
  IgnoreNonThreadLiveObjectsLocked();
  ResumeAllProcessThreads(num_threads, thread_pids);
  // Set after the threads have been resumed, so a status of 2 tells the caller that nothing is
  // left to undo.
  thread_listing_status = 2;
  hc::DeleteAndNull(&registers);
  return failures;
}

// Scans the calling thread's stack, the ignored and disabled objects and finally global data. Each
// group is drained before the next is pushed. The mappings must have been recorded beforehand if
// global data is wanted.
void HeapLeakChecker::IgnoreNonThreadLiveObjectsLocked() {
  RegisterStackLocked(self_thread_stack_top);
  IgnoreLiveObjectsLocked("stack data", "");

  if (hc::ignored_objects != nullptr) {
    for (const AllocObject& o : *hc::ignored_objects) {
      if (o.place == HEAP_OBJECT) {
        size_t size;
        // An ignored heap object must still be allocated with its recorded size; otherwise its
        // address may belong to something else and the process aborts. Other kinds of range are
        // pushed unchecked.
        if (!hc::heap_profile->FindAlloc(o.ptr, &size) || size != o.size) {
          RAW_LOG(FATAL, "Object at %p of %zu bytes from an IgnoreObject() has disappeared",
                  o.ptr, static_cast<size_t>(o.size));
        }
      }
      live_objects->push_back(o);
    }
  }
  IgnoreLiveObjectsLocked("ignored objects", "");

  hc::heap_profile->IterateAllocs([](const void* ptr, HeapProfileTable::AllocValue* v) {
    if (v->ignore()) live_objects->push_back(AllocObject{ptr, v->object_size, HEAP_OBJECT});
  });
  IgnoreLiveObjectsLocked("disabled objects", "");

  if (hc::disabled_ranges != nullptr) {
    hc::heap_profile->IterateAllocs([](const void* ptr, HeapProfileTable::AllocValue* v) {
      const HeapProfileTable::Bucket* b = v->bucket();
      for (int d = 0; d < b->frame_count; ++d) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(b->frames[d]);
        // The first range ending above the address is the only candidate. For [0x1000, 0x2000), a
        // frame at 0x1800 matches; 0x1000 does not, since a return address lies after its call,
        // and neither does 0x2000.
        auto range = hc::disabled_ranges->upper_bound(a);
        if (range == hc::disabled_ranges->end() || range->second.start_address >= a) continue;
        const uintptr_t start = reinterpret_cast<uintptr_t>(ptr);
        // An object holding a stack is not pushed whole, or stale pointers in the unused part of
        // that stack would count as references.
        if (!HoldsStackTop(start, v->object_size)) {
          live_objects->push_back(AllocObject{ptr, v->object_size, HEAP_OBJECT});
        }
        // One matching frame is enough. This leaves the lambda for this allocation only; the
        // iteration goes on.
        return;
      }
    });
    IgnoreLiveObjectsLocked("disabled code", "");
  }

  if (library_live_objects == nullptr) return;
  bool have_null_region_callers = false;
  for (auto& [name, ranges] : *library_live_objects) {
    RAW_CHECK(live_objects->empty(), "");
    for (const AllocObject& mapping : ranges) {
      uintptr_t start = reinterpret_cast<uintptr_t>(mapping.ptr);
      const uintptr_t end = start + mapping.size;
      // Cut out the recorded regions: heap and stacks are scanned on their own terms. Regions
      // that the dynamic linker and its neighbours mapped for themselves stay global data.
      for (auto r = MemoryRegionMap::FindRegionIteratorLocked(start);
           r != MemoryRegionMap::EndRegionLocked() && r->start_addr < end; ++r) {
        // A region holding a stack is cut out whoever mapped it, as RegisterStackLocked has
        // already queued its used part.
        if (!r->holds_stack && hc::global_region_caller_ranges != nullptr) {
          const uintptr_t caller = r->caller();
          // A caller of zero lies in no recorded range, so the region is cut out even if one of
          // those libraries mapped it. The message after the loop reports this once.
          if (caller == 0) have_null_region_callers = true;
          auto owner = hc::global_region_caller_ranges->upper_bound(caller);
          if (owner != hc::global_region_caller_ranges->end() && owner->second < caller) {
            // `start` stays where it is, so the region becomes part of the next piece pushed.
            continue;
          }
        }
        // Example: mapping [0x1000, 0x9000) with regions [0x2000, 0x4000) and [0x6000, 0x7000) to
        // cut. The loop pushes [0x1000, 0x2000) and [0x4000, 0x6000), and the tail [0x7000,
        // 0x9000) follows after it.
        if (start < r->start_addr) {
          live_objects->push_back(AllocObject{reinterpret_cast<const void*>(start),
                                              r->start_addr - start, GLOBAL_DATA});
        }
        // `start` never moves back, even if a region ends before it.
        if (r->end_addr > start) start = r->end_addr;
      }
      // Nothing is left when the last region cut reaches the mapping's end or goes past it.
      if (start < end) {
        live_objects->push_back(
            AllocObject{reinterpret_cast<const void*>(start), end - start, GLOBAL_DATA});
      }
    }
    IgnoreLiveObjectsLocked("in globals of\n  ", name.c_str());
  }
  if (have_null_region_callers) {
    RAW_LOG(ERROR, "Have memory regions w/o callers: might report false leaks");
  }
  hc::DeleteAndNull(&library_live_objects);
}

// Drains live_objects depth first, with an explicit stack in place of recursion so that long
// chains of objects cannot exhaust the thread's stack. Each word of a range is treated as a
// possible pointer; on return live_objects is empty.
void HeapLeakChecker::IgnoreLiveObjectsLocked(const char* /*name*/, const char* /*name2*/) {
  const uintptr_t min_address = walk_heap_bounds->min_address;
  const uintptr_t max_address = walk_heap_bounds->max_address;
  while (!live_objects->empty()) {
    // Copied because the pushes below may reuse or move the vector's storage.
    const AllocObject object = live_objects->back();
    live_objects->pop_back();
    // Roots that are heap objects are marked here and scanned even if they were live already.
    // Objects found through a pointer were marked before being pushed.
    if (object.place == HEAP_OBJECT) hc::heap_profile->MarkAsLive(object.ptr);
    uintptr_t start = reinterpret_cast<uintptr_t>(object.ptr);
    uintptr_t size = object.size;
    // Only aligned words are read. For start 0x1003 and size 20, the shift is 5, giving start
    // 0x1008 and size 15: one word is read and the last 7 bytes are ignored.
    const uintptr_t misalignment = start % kWalkWordBytes;
    if (misalignment != 0) {
      const uintptr_t shift = kWalkWordBytes - misalignment;
      start += shift;
      size = size > shift ? size - shift : 0;
    }
    if (size < kWalkWordBytes) continue;
    const uintptr_t* words = reinterpret_cast<const uintptr_t*>(start);
    const size_t count = size / kWalkWordBytes;
    for (size_t i = 0; i < count; ++i) {
      const uintptr_t w = words[i];
      // A cheap test that spares most words the table lookup.
      if (w < min_address || w > max_address) continue;
      const void* found;
      size_t found_size;
      // A pointer into the middle of an object keeps it alive too, within the size limit. The
      // object is pushed only if MarkAsLive returns true, so one already marked is not scanned
      // again and cycles come to an end.
      if (hc::heap_profile->FindInsideAlloc(reinterpret_cast<const void*>(w),
                                            hc::max_heap_object_size, &found, &found_size) &&
          hc::heap_profile->MarkAsLive(found)) {
        live_objects->push_back(AllocObject{found, found_size, LIVE_HEAP_OBJECT});
      }
    }
  }
}
