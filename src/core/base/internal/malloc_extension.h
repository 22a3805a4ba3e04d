// The allocator's thread-activity interface, as the core library sees it.
//
// A thread that has waited long enough in its per-thread semaphore is declared idle, which lets
// the allocator release the memory it caches for that thread; it is declared busy again when the
// wait ends. The core library holds weak defaults that do nothing; the allocator front end
// defines the real functions.
#ifndef CORE_BASE_INTERNAL_MALLOC_EXTENSION_H_
#define CORE_BASE_INTERNAL_MALLOC_EXTENSION_H_

namespace pcmalloc {

class MallocExtension {
 public:
  // The calling thread is idle: its cached memory may be released.
  static void MarkThreadIdle();
  // The calling thread is running again after having been idle.
  static void MarkThreadBusy();
  // Whether the allocator wants a background thread to run ProcessBackgroundActions.
  static bool NeedsProcessBackgroundActions();
  // The allocator's background work (releasing memory); never returns when it has any.
  static void ProcessBackgroundActions();
};

}  // namespace pcmalloc

#endif  // CORE_BASE_INTERNAL_MALLOC_EXTENSION_H_
