#include "pcmalloc/pages.h"

namespace pcmalloc {
namespace pcmalloc_internal {

std::string_view MemoryTagToLabel(MemoryTag tag) {
  // Indexed by the tag read as a signed byte, plus one.
  static constexpr std::string_view kLabels[] = {"NORMAL_P1", "SAMPLED", "NORMAL", "COLD"};
  return kLabels[static_cast<int8_t>(tag) + 1];
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

extern "C" bool PCMalloc_Internal_PossiblyCold(const void* ptr) {
  using pcmalloc::pcmalloc_internal::kTagMask;
  using pcmalloc::pcmalloc_internal::kTagShift;
  return (reinterpret_cast<uintptr_t>(ptr) & kTagMask) ==
         (static_cast<uintptr_t>(pcmalloc::pcmalloc_internal::MemoryTag::kCold) << kTagShift);
}
