#include "pcmalloc/mmap_profile.h"

namespace pcmalloc {

// The allocator does not record its mappings yet: mmap profiling is off.
std::unique_ptr<const base::Profile> GetMmapProfile() { return nullptr; }

}  // namespace pcmalloc
