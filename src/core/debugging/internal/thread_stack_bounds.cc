// Weak default of the thread-stack-bounds query for threads of the C library.
//
// The C library's own query (pthread_getattr_np) allocates and takes the thread's lock, so it
// cannot serve a stack walk in a signal handler or an allocation hook. The bounds come instead
// from the process's memory map, read with raw system calls into a buffer on the stack:
//   - the main thread: the "[stack]" mapping's top, and as bottom the lower of the mapping's start
//     and the top less the stack size limit (the mapping grows down to that limit); computed once;
//   - any other thread: the writable mapping that holds the thread's descriptor, which the C
//     library places at the top of the thread's stack block, above the guard pages; cached per
//     thread.
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/base/attributes.h"
#include "core/base/internal/raw_logging.h"
#include "core/debugging/internal/maps_reader.h"
#include "core/debugging/internal/thread_stack_bounds.h"

namespace core {
namespace debugging_internal {
namespace {

// Room for one line of the memory map, on the stack; longer lines (long file names) are cut,
// which loses nothing: stacks are anonymous mappings with short lines.
constexpr size_t kMapsBufferBytes = 512;
// The highest usable word lies this far below the top of a stack.
constexpr uintptr_t kTopWordBytes = 8;

struct Mapping {
  uintptr_t start;
  uintptr_t end;
};

// The first mapping that `matches`. Allocates nothing.
template <typename Predicate>
bool FindMapping(Predicate matches, Mapping* found) {
  char buf[kMapsBufferBytes];
  MapsReader reader(buf, sizeof(buf));
  if (!reader.ok()) return false;
  const char* line;
  size_t length;
  bool cut;
  while (reader.NextLine(&line, &length, &cut)) {
    MapsEntry entry;
    if (ParseMapsLine(line, length, &entry) && matches(entry)) {
      *found = {entry.start, entry.end};
      return true;
    }
  }
  return false;
}

// The "[stack]" mapping of the process (the main thread's stack).
bool FindMainStackMapping(Mapping* found) {
  return FindMapping(
      [](const MapsEntry& entry) {
        constexpr char kStackName[] = "[stack]";
        return entry.name_length == sizeof(kStackName) - 1 &&
               memcmp(entry.name, kStackName, entry.name_length) == 0;
      },
      found);
}

// The writable mapping that contains `address`.
bool FindWritableMapping(uintptr_t address, Mapping* found) {
  return FindWritableMappingContaining(address, &found->start, &found->end);
}

struct Bounds {
  uintptr_t low;
  uintptr_t high;
};

// Whether the page at `page_start` is mapped; mincore fails with ENOMEM for an unmapped range.
bool PageMapped(uintptr_t page_start, uintptr_t page_size) {
  unsigned char resident;
  return syscall(SYS_mincore, page_start, page_size, &resident) == 0;
}

// The main thread's bounds as the memory map would give them, found without reading it: the
// kernel puts the executed file's name (AT_EXECFN) at the top of the stack mapping, one word below
// its end. The top is accepted only when it is page-aligned and the page at it is unmapped (the
// page below holds the name); the bottom only when the stack limit is finite and the page below
// the limit is unmapped, so the mapping does not reach below it. False when anything does not
// fit: the map is read instead.
bool MainThreadBoundsWithoutMap(Bounds* bounds) {
  const auto* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (execfn == nullptr) return false;
  const auto page = static_cast<uintptr_t>(getpagesize());
  const uintptr_t top = reinterpret_cast<uintptr_t>(execfn) + strlen(execfn) + 1 + sizeof(void*);
  if (top % page != 0) return false;
  struct rlimit limit;
  if (syscall(SYS_prlimit64, 0, RLIMIT_STACK, nullptr, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= top - page) {
    return false;
  }
  const uintptr_t low = top - limit.rlim_cur;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here < low || here >= top) return false;
  const uintptr_t low_page = (low + page - 1) / page * page;
  if (PageMapped(top, page) || PageMapped(low_page - page, page)) {
    return false;
  }
  *bounds = {low, top - kTopWordBytes};
  return true;
}

bool ComputeMainThreadBoundsFromMap(Bounds* bounds) {
  Mapping stack;
  if (!FindMainStackMapping(&stack)) return false;
  uintptr_t low = stack.start;
  struct rlimit limit;
  if (syscall(SYS_prlimit64, 0, RLIMIT_STACK, nullptr, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < stack.end &&
      stack.end - limit.rlim_cur < low) {
    low = stack.end - limit.rlim_cur;
  }
  *bounds = {low, stack.end - kTopWordBytes};
  return true;
}

bool ComputeMainThreadBounds(Bounds* bounds) {
  return MainThreadBoundsWithoutMap(bounds) || ComputeMainThreadBoundsFromMap(bounds);
}

// The main thread's bounds, computed once. Only the main thread (and signal handlers running on
// it) get here, so a second computation can only come from a nested handler and writes the same.
CORE_CONST_INIT std::atomic<bool> main_bounds_known{false};
CORE_CONST_INIT std::atomic<uintptr_t> main_low{0};
CORE_CONST_INIT std::atomic<uintptr_t> main_high{0};

// This thread's bounds once found; zero-initialised thread-local data needs no constructor.
CORE_ATTRIBUTE_INITIAL_EXEC thread_local Bounds thread_bounds = {0, 0};

bool IsMainThread() { return syscall(SYS_gettid) == getpid(); }

bool LookUpBounds(Bounds* bounds) {
  if (thread_bounds.high != 0) {
    *bounds = thread_bounds;
    return true;
  }
  if (IsMainThread()) {
    if (!main_bounds_known.load(std::memory_order_acquire)) {
      Bounds computed;
      if (!ComputeMainThreadBounds(&computed)) return false;
      main_low.store(computed.low, std::memory_order_relaxed);
      main_high.store(computed.high, std::memory_order_relaxed);
      main_bounds_known.store(true, std::memory_order_release);
    }
    *bounds = {main_low.load(std::memory_order_relaxed),
               main_high.load(std::memory_order_relaxed)};
  } else {
    Mapping block;
    if (!FindWritableMapping(reinterpret_cast<uintptr_t>(pthread_self()), &block)) {
      return false;
    }
    *bounds = {block.start, block.end - kTopWordBytes};
  }
  thread_bounds = *bounds;
  return true;
}

}  // namespace

bool MainThreadBoundsWithoutMap(uintptr_t* low, uintptr_t* high) {
  Bounds bounds;
  if (!MainThreadBoundsWithoutMap(&bounds)) return false;
  *low = bounds.low;
  *high = bounds.high;
  return true;
}

bool MainThreadBoundsFromMap(uintptr_t* low, uintptr_t* high) {
  Bounds bounds;
  if (!ComputeMainThreadBoundsFromMap(&bounds)) return false;
  *low = bounds.low;
  *high = bounds.high;
  return true;
}

bool ThreadStackBoundsFromMap(uintptr_t* low, uintptr_t* high) {
  Bounds bounds;
  if (!LookUpBounds(&bounds)) return false;
  *low = bounds.low;
  *high = bounds.high;
  return true;
}

}  // namespace debugging_internal
}  // namespace core

extern "C" CORE_ATTRIBUTE_WEAK void libunwind_get_thread_stack_low_high(uintptr_t* low,
                                                                       uintptr_t* high) {
  using core::debugging_internal::Bounds;
  const int saved_errno = errno;
  Bounds bounds;
  if (core::debugging_internal::LookUpBounds(&bounds)) {
    *low = bounds.low;
    *high = bounds.high;
  } else {
    char message[128];
    const int n = snprintf(message, sizeof(message), "%s:%d: Unable to find current thread %zu\n",
                           core::raw_log_internal::Basename(__FILE__), __LINE__,
                           static_cast<size_t>(pthread_self()));
    if (n > 0) {
      core::raw_log_internal::AsyncSignalSafeWriteToStderr(
          message, static_cast<size_t>(n) < sizeof(message) ? static_cast<size_t>(n)
                                                             : sizeof(message) - 1);
    }
    *low = 0;
    *high = 0;
  }
  errno = saved_errno;
}
