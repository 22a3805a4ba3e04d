/*
 * Fills in the fields that page-level allocators share and makes destroying one fatal; the short
 * constructor forwards to the full one with the process's page map and a null clock.
 */
#include "pcmalloc/page_allocator_interface.h"

#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {

PageAllocatorInterface::PageAllocatorInterface(const char* label, MemoryTag tag)
    : PageAllocatorInterface(label, &Static::pagemap(), tag) {}

PageAllocatorInterface::PageAllocatorInterface(const char* label, PageMap* map, MemoryTag tag,
                                               ClockFunction clock)
    : info_(label, clock), pagemap_(map), tag_(tag) {}

PageAllocatorInterface::~PageAllocatorInterface() {
  Crash(kCrashPlain, __FILE__, __LINE__, "should never destroy this");
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
