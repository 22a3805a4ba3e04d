#define DOCTEST_CONFIG_IMPLEMENT
#include "testing/test.h"

namespace pcmalloc {
namespace pcmalloc_internal {
// Present when the binary allocates through the allocator: its tests then run on the per-CPU
// caches, as programs do once start-up has run.
__attribute__((weak)) void ActivatePerCpuCaches();
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

int main(int argc, char** argv) {
  if (&pcmalloc::pcmalloc_internal::ActivatePerCpuCaches != nullptr) {
    pcmalloc::pcmalloc_internal::ActivatePerCpuCaches();
  }
  doctest::Context context(argc, argv);
  return context.run();
}
