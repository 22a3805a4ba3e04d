// Weak defaults: without the allocator front end there is no per-thread cache to release.
#include "core/base/internal/malloc_extension.h"

namespace pcmalloc {

__attribute__((weak)) void MallocExtension::MarkThreadIdle() {}
__attribute__((weak)) void MallocExtension::MarkThreadBusy() {}
__attribute__((weak)) bool MallocExtension::NeedsProcessBackgroundActions() { return false; }
__attribute__((weak)) void MallocExtension::ProcessBackgroundActions() {}

}  // namespace pcmalloc
