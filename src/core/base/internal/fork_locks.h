// Fork locks: the one place that orders the locks which process-wide hooks can hold (allocation,
// mapping, dlopen, logging reached from failure handling), so that a child made by fork() while
// other threads sit inside a hook finds none of them held by a thread it does not have.
//
// Each owner registers the handlers of its rank. Before fork, the prepare handlers run in rank
// order (each takes its locks); after fork the parent or child handlers run in the opposite order
// (each releases, or in the child resets, what its prepare took). The order follows the nesting of
// the locks: code that holds an earlier rank's lock may take a later rank's, never the reverse.
//
//   kDlopenWrappers    the dlopen/dlclose wrappers' lock (base/loaded_objects.cc): library
//                      constructors run under it and may log, allocate and map.
//   kThreadRegistry    the thread library's list of live threads (thread/thread.cc): the
//                      all-threads dump walks it under its lock, and logs and allocates there; a
//                      child that found it held would dump no thread's stack.
//   kThreadedLogging   the threaded log queue and its writer (thread/logger.cc): queueing a record
//                      allocates; the child writes its records itself.
//   kLogFiles          the log files' locks (base/log_file_sink.cc): the threaded log writer
//                      writes under them, and writing a file allocates and maps.
//   kHeapChecker       the heap leak checker's lock (base/heap_checker.cc): its allocation hooks
//                      record into an arena that maps memory.
//   kNativeHeapProfile the native heap profile's shard locks (vurevured/java/agent/
//                      native_heapz_monitor.cc): its sampled-allocation hooks record under them
//                      into an arena that maps memory.
//   kAllocator         every lock of the allocator, in the allocator's own order
//                      (pcmalloc/malloc/malloc_entry_points.cc): it maps memory under them.
//   kMemoryRegionMap   the memory region map's locks (base/memory_region_map.cc), taken by the
//                      mapping hooks of any caller.
//   kWallClock         the wall clock's lock (core/time/clock.cc): the clock is read under any of
//                      the others (sampled allocations, log writers).
//   kThreadIdentities  the thread identities' freelist lock (core/base/internal/
//                      create_thread_identity.cc): a thread's first contended mutex takes it,
//                      under any of the others; a leaf.
//   kLowLevelArenas    the global low-level arenas' locks (core/base/internal/low_level_alloc.cc):
//                      a thread's identity and its first log record are allocated there, under
//                      any of the others; leaves, innermost.
//
// A lock of these must not get a fork handler of its own (pthread_atfork): the C library runs
// those before or after this set in the order of registration, not of nesting, and a prepare
// handler that takes an inner lock first waits for ever on a thread that holds an outer one.
//
// Thread safety: RegisterForkLocks allocates nothing and takes no lock, so it may run inside hooks
// and with other locks held. The handlers are installed among the static initialisers; a rank
// registered while a fork is under way joins from the next fork. Threads may fork at the same
// time: a rank's prepare waits for the other fork's parent or child handler to release its locks.
#ifndef CORE_BASE_INTERNAL_FORK_LOCKS_H_
#define CORE_BASE_INTERNAL_FORK_LOCKS_H_

namespace core {
namespace base_internal {

enum class ForkLockRank : int {
  kDlopenWrappers = 0,
  kThreadRegistry,
  kThreadedLogging,
  kLogFiles,
  kHeapChecker,
  kNativeHeapProfile,
  kAllocator,
  kMemoryRegionMap,
  kWallClock,
  kThreadIdentities,
  kLowLevelArenas,
  kCount,
};

// Registers the handlers of `rank`; false (and nothing changed) when the rank has handlers already.
bool RegisterForkLocks(ForkLockRank rank, void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_FORK_LOCKS_H_
