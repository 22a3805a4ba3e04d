// The allocator front end's extension interface, as the core library sees it.
//
// A thread that has waited long enough in its per-thread semaphore is declared idle, which lets
// the allocator release the memory it caches for that thread; it is declared busy again when the
// wait ends. The functions are defined by the allocator front end (src/pcmalloc), which the core
// library does not link: the declarations are weak, so in a program without the front end their
// addresses are null and the core library's calls (through the Call* helpers) do nothing.
// Thread-safe; the thread-state calls allocate nothing.
#ifndef CORE_BASE_INTERNAL_MALLOC_EXTENSION_H_
#define CORE_BASE_INTERNAL_MALLOC_EXTENSION_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pcmalloc {

class MallocExtension {
 public:
  // The calling thread is idle: its cached memory may be released.
  __attribute__((weak)) static void MarkThreadIdle();
  // The calling thread is running again after having been idle.
  __attribute__((weak)) static void MarkThreadBusy();
  // The allocator's numeric property `name`, when it has one.
  __attribute__((weak)) static std::optional<size_t> GetNumericProperty(std::string_view name);
  // A human-readable statistics text of the allocator serving the process.
  __attribute__((weak)) static std::string GetStats();
  // Whether the allocator wants a background thread to run ProcessBackgroundActions.
  __attribute__((weak)) static bool NeedsProcessBackgroundActions();
  // The allocator's background work (releasing memory); never returns when it has any.
  __attribute__((weak)) static void ProcessBackgroundActions();
};

}  // namespace pcmalloc

namespace core {
namespace base_internal {

// MarkThreadIdle / MarkThreadBusy when the allocator front end is linked; else nothing.
inline void CallMarkThreadIdle() {
  if (&pcmalloc::MallocExtension::MarkThreadIdle != nullptr) {
    pcmalloc::MallocExtension::MarkThreadIdle();
  }
}
inline void CallMarkThreadBusy() {
  if (&pcmalloc::MallocExtension::MarkThreadBusy != nullptr) {
    pcmalloc::MallocExtension::MarkThreadBusy();
  }
}

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_MALLOC_EXTENSION_H_
