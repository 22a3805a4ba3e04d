#include "zuraradi/java/launcher/stack_release.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "core/debugging/internal/maps_reader.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

// Pages kept below the lowest local of the call: its remaining locals, the red zone and the
// system call's return address lie within them.
constexpr uintptr_t kKeptPages = 2;

}  // namespace

__attribute__((noinline)) size_t ReleaseStackBelowCaller() {
  volatile char marker = 0;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t here = reinterpret_cast<uintptr_t>(&marker);
  if (here < kKeptPages * page) return 0;
  const uintptr_t end = (here & ~(page - 1)) - kKeptPages * page;
  uintptr_t start = 0;
  uintptr_t mapping_end = 0;
  if (!core::debugging_internal::FindWritableMappingContaining(here, &start, &mapping_end)) {
    return 0;
  }
  if (start == 0 || start >= end) return 0;
  if (madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) != 0) return 0;
  return end - start;
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
