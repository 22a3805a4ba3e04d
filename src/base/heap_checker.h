// HeapLeakChecker: the whole-program heap leak checker.
//
// Dormant unless the command line holds "--heap_check=" (read at the process's first allocation):
// then every allocation and free is recorded with its call stack through the allocation hooks,
// and at exit the checker walks everything live (the stacks and registers of all threads, the
// writable global data of the program and its libraries, objects marked to be ignored and
// allocations made while checking was disabled for the allocating thread or made by a few system
// libraries). Heap objects not reachable from there are leaks: they are reported grouped by
// allocation stack, written to a profile file, and the process exits with code 1.
//
// Locks, in order: a checker's own spin lock, the process-wide heap-checker spin lock (which the
// allocation hooks take), the memory region map's lock. All of the checker's bookkeeping comes
// from its own low-level arena, never from the process allocator.
#ifndef BASE_HEAP_CHECKER_H_
#define BASE_HEAP_CHECKER_H_

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/heap_profile_table.h"
#include "core/base/internal/spinlock.h"
#include "core/flags/flag.h"

CORE_DECLARE_FLAG(std::optional<bool>, heap_check);
CORE_DECLARE_FLAG(bool, heap_check_before_constructors);
CORE_DECLARE_FLAG(bool, heap_check_after_destructors);
CORE_DECLARE_FLAG(bool, heap_check_ignore_global_live);
CORE_DECLARE_FLAG(bool, heap_check_identify_leaks);
CORE_DECLARE_FLAG(bool, heap_check_ignore_thread_live);
CORE_DECLARE_FLAG(int64_t, heap_check_max_pointer_offset);
CORE_DECLARE_FLAG(bool, heap_check_run_under_gdb);
CORE_DECLARE_FLAG(int, heap_check_delay_seconds);

extern "C" {
// Decides at the first allocation whether recording starts.
void HeapLeakChecker_BeforeConstructors();
// Both return false: recording starts only on the command line's request, and the checker's
// informational messages stay at verbosity 0.
bool HeapLeakChecker_LikelyNeed();
bool HeapLeakChecker_BeSilent();
}

class HeapLeakChecker {
 public:
  // The whole-program checker, named "_main_".
  HeapLeakChecker();
  HeapLeakChecker(const HeapLeakChecker&) = delete;
  HeapLeakChecker& operator=(const HeapLeakChecker&) = delete;

  // Whether recording is on.
  static bool IsActive();
  // Completes or cancels activation near the end of start-up.
  static void InternalInitStart();
  // Runs the main checker's check; true when there is no main checker.
  static bool NoGlobalLeaks();
  // The whole-program check at exit; ends the process with code 1 on leaks.
  static bool DoMainHeapCheck();
  // Registered with atexit: the main check unless it is to run after static destructors.
  static void RunHeapCleanupsAndMaybeLeakCheck();
  // Keeps the heap object containing `ptr` (and what it reaches) out of leak reports.
  static void DoIgnoreObject(const void* ptr);

  // One check; true when no leak was found or no check could be made.
  bool DoNoLeaks();
  const char* name() const { return name_; }

  // The kinds of ranges the liveness walk scans.
  enum ObjectKind {
    HEAP_OBJECT = 0,
    LIVE_HEAP_OBJECT = 1,
    WRITABLE_MAPPING = 2,
    GLOBAL_DATA = 3,
    THREAD_STACK = 4,
    THREAD_REGS = 5,
  };
  enum ProcMapsTask { RECORD_GLOBAL_DATA = 0, DISABLE_LIBRARY_ALLOCS = 1 };
  enum ProcMapsResult { PROC_MAPS_USED = 0, CANT_OPEN_PROC_MAPS = 1, NO_SHARED_LIBS_IN_PROC_MAPS = 2 };

  // The liveness walk (heap_checker_walk.cc); all run holding the heap-checker lock.
  static ProcMapsResult UseProcMapsLocked(ProcMapsTask task);
  static void DisableLibraryAllocsLocked(const char* library, uintptr_t start, uintptr_t end);
  static void DisableChecksFromToLocked(uintptr_t start, uintptr_t end, int max_depth);
  static void IgnoreAllLiveObjectsLocked(const void* self_stack_top);
  static int IgnoreLiveThreadsLocked(void* parameter, int num_threads, pid_t* thread_pids,
                                     va_list ap);
  static void IgnoreNonThreadLiveObjectsLocked();
  static void IgnoreLiveObjectsLocked(const char* name, const char* name2);

 private:
  void Create(const char* name, bool make_start_snapshot);
  static void TurnItselfOffLocked();

  core::base_internal::SpinLock lock_;
  char* name_ = nullptr;
  HeapProfileTable::Snapshot* start_snapshot_ = nullptr;
  HeapProfileTable::Symbolizer symbolize_ = nullptr;
};

#endif  // BASE_HEAP_CHECKER_H_
