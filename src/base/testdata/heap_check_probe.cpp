// A program for the heap leak checker's tests: `heap_check_probe SCENARIO [flags]` sets up one
// situation of heap objects and exits through main's return, so that the whole-program check
// runs at exit. It runs on the process allocator, which calls the allocation hooks.
//
// Scenarios:
//   which_malloc  reports whether the process's malloc lies in the allocator's section, whether a
//                 new hook sees a block that the C library allocates itself (exit 0 when both
//                 hold) and the usable size of a 70-byte block
//   global        an object reachable only from a global variable
//   offset        an object referenced only 3000 bytes past its start, from a global
//   threads       objects reachable only from other threads' stacks and registers
//   ignored       objects allocated under a LeakCheckDisabler or passed to DoIgnoreLeak (one of
//                 them freed later), and a global passed to DoIgnoreLeak
//   leak          three unreachable objects of 128 bytes; a static object's destructor prints
//   allocator_held  unreachable objects whose addresses remain only in memory of the allocator's
//                 own: one of 1200 bytes referenced from a block that was then freed, and 64 of
//                 2600 bytes handed out again right after blocks at the same addresses were freed
//                 (those addresses stay in the allocator's caches)
//   lowest_block  an unreachable block of 200 bytes reported to the allocation hooks below every
//                 other block, as an allocator of a program's own reports its blocks; prints
//                 whether it is the lowest block the checker has seen
//   active        prints whether the leak checker reports itself active
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/init_vornel.h"
#include "base/internal/heap_checker_state.h"
#include "core/base/internal/malloc_hook.h"
#include "core/debugging/leak_check.h"

namespace {

using core::base_internal::MallocHook;

void* volatile g_global_ref = nullptr;
std::atomic<int> threads_ready{0};

struct PrintsAtDestruction {
  ~PrintsAtDestruction() { fprintf(stderr, "static destructor ran\n"); }
};
PrintsAtDestruction prints_at_destruction;

// Keeps the pointer values of a callee out of the stack that the check at exit scans: the callee
// runs, not inlined, below a large frame. The frame is cleared first: the check's own frames
// later reuse that room, and a stale copy of an address that start-up freed, and the allocator
// handed out again to the callee, would otherwise keep that new object alive.
__attribute__((noinline)) void RunDeep(void (*fn)()) {
  void (*volatile call)() = fn;
  volatile char pad[64 * 1024];
  for (volatile char& c : pad) c = 0;
  call();
  asm volatile("" : : "r"(&pad[0]) : "memory");
}

__attribute__((noinline)) void* Allocate(size_t size) {
  void* p = malloc(size);
  memset(p, 0x5a, size);
  return p;
}

int WhichMalloc() {
  const uintptr_t malloc_addr = reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "malloc"));
  const bool in_section = reinterpret_cast<uintptr_t>(__start_vornel_malloc) <= malloc_addr &&
                          malloc_addr < reinterpret_cast<uintptr_t>(__stop_vornel_malloc);
  // The hook records every new block; the check compares after strdup returns.
  static const void* last_block = nullptr;
  MallocHook::AddNewHook([](const MallocHook::NewInfo& info) { last_block = info.ptr; });
  // Called through a pointer: the compiler may otherwise expand strdup of a literal into its own
  // malloc and copy, and the C library's allocation would not be the one tested.
  char* (*volatile libc_strdup)(const char*) = &strdup;
  char* copy = libc_strdup("from the C library");
  const bool seen = last_block == copy;
  free(copy);
  void* volatile block = malloc(70);
  const size_t usable = malloc_usable_size(block);
  free(block);
  fprintf(stderr,
          "malloc in the allocator's section: %s\nnew hook saw strdup's block: %s\n"
          "usable size of malloc(70): %zu\n",
          in_section ? "yes" : "no", seen ? "yes" : "no", usable);
  return in_section && seen ? 0 : 2;
}

// The two threads print where their objects are: as text, which holds no pointer.
void* HoldOnStack(void*) {
  void* volatile held = Allocate(64);
  fprintf(stderr, "stack-held object %p\n", held);
  threads_ready++;
  for (;;) pause();
  return held;
}

void* HoldInRegister(void*) {
  void* held = Allocate(80);
  fprintf(stderr, "register-held object %p\n", held);
  threads_ready++;
  for (;;) asm volatile("pause" : "+r"(held));
  return held;
}

int Threads() {
  pthread_t t;
  pthread_create(&t, nullptr, &HoldOnStack, nullptr);
  pthread_create(&t, nullptr, &HoldInRegister, nullptr);
  while (threads_ready.load() < 2) usleep(1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  InitVornel(argv[0], &argc, &argv, true);
  if (scenario == "which_malloc") return WhichMalloc();
  if (scenario == "global") {
    RunDeep(+[] { g_global_ref = Allocate(100); });
  } else if (scenario == "offset") {
    // A size no start-up object has: a live block's end pointer (one past it, such as the C
    // library keeps for a stdio buffer) is the start of the next block of its size class, which
    // it would keep alive.
    RunDeep(+[] { g_global_ref = static_cast<char*>(Allocate(5000)) + 3000; });
  } else if (scenario == "threads") {
    return Threads();
  } else if (scenario == "ignored") {
    RunDeep(+[] {
      {
        core::LeakCheckDisabler disabler;
        void** outer = static_cast<void**>(Allocate(32));
        outer[0] = Allocate(48);  // reachable from a disabled object
      }
      core::DoIgnoreLeak(Allocate(80));
      // Freed after being ignored: the ignore list must forget it.
      void* freed = Allocate(48);
      core::DoIgnoreLeak(freed);
      free(freed);
    });
    static int not_on_the_heap;
    core::DoIgnoreLeak(&not_on_the_heap);
  } else if (scenario == "leak") {
    RunDeep(+[] {
      // Sizes that are multiples of 16 end where the C library's next chunk header starts, so
      // that its pointers to free chunks do not point inside them.
#pragma GCC unroll 1
      for (int i = 0; i < 3; ++i) Allocate(128);  // one call site, one bucket
      // The C library's allocator keeps a pointer just past the newest block it carved from its
      // top area; a reachable block too large for any free chunk takes that place.
      g_global_ref = Allocate(64 * 1024);
    });
  } else if (scenario == "allocator_held") {
    RunDeep(+[] {
      void* leaked = Allocate(1200);
      void** holder = static_cast<void**>(Allocate(3000));
      for (size_t i = 0; i < 3000 / sizeof(void*); ++i) holder[i] = leaked;
      free(holder);
      void* blocks[64];
#pragma GCC unroll 1
      for (void*& b : blocks) b = Allocate(2600);
#pragma GCC unroll 1
      for (void* b : blocks) free(b);
#pragma GCC unroll 1
      for (void*& b : blocks) b = Allocate(2600);  // the leaks: one call site, one bucket
      for (void*& b : blocks) b = nullptr;
      asm volatile("" : : "r"(&blocks[0]) : "memory");
    });
  } else if (scenario == "lowest_block") {
    static bool mapped = false;
    RunDeep(+[] {
      // An address far below the allocator's reservations and the program's mappings, and not a
      // round number: a size such as 256 MiB held anywhere the check scans would read as a
      // pointer to the block's start.
      void* const want = reinterpret_cast<void*>(uintptr_t{0x1357'9000});
      void* page = mmap(want, 4096, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      mapped = page == want;
      if (!mapped) return;
      MallocHook::InvokeNewHook(MallocHook::NewInfo{page, 200, 0});
      fprintf(stderr, "lowest block: %s\n",
              base::internal::heapcheck::min_heap_address == reinterpret_cast<uintptr_t>(page)
                  ? "yes"
                  : "no");
    });
    if (!mapped) {
      fprintf(stderr, "could not map the page\n");
      return 3;
    }
  } else if (scenario == "active") {
    fprintf(stderr, "active: %d\n", core::LeakCheckerIsActive() ? 1 : 0);
  } else {
    fprintf(stderr, "unknown scenario '%s'\n", scenario.c_str());
    return 3;
  }
  return 0;
}
