#include "pcmalloc/malloc_extension.h"

namespace pcmalloc {

// This front end keeps no per-thread caches and has no background work.
void MallocExtension::MarkThreadIdle() {}
void MallocExtension::MarkThreadBusy() {}
std::optional<size_t> MallocExtension::GetNumericProperty(std::string_view) {
  return std::nullopt;
}
bool MallocExtension::NeedsProcessBackgroundActions() { return false; }
void MallocExtension::ProcessBackgroundActions() {}

}  // namespace pcmalloc

// Referenced by the link options of the library: the core library only refers to these functions
// weakly, which alone would not pull them out of the archive.
extern "C" const int VornelPcmallocMallocExtensionLinked = 1;
