/*
 * Adds up a counter cell's per-CPU slots, and copies key texts into an arena so that stored keys
 * don't depend on the caller's strings.
 */
#include "monitoring/pylonex/public/cpu_local_counter.h"

namespace monitoring {
namespace pylonex {
namespace internal_concurrent {

int64_t Cell<concurrent::percpu::Counter>::Sum() const {
  namespace percpu = ::base::subtle::percpu;
  int64_t sum = 0;
  const int cpus = percpu::percpu_internal::NumCpuSlots();
  for (int cpu = 0; cpu < cpus; ++cpu) {
    sum += __atomic_load_n(percpu::Slot(handle, cpu), __ATOMIC_RELAXED);
  }
  return sum;
}

std::string_view DupStringPiece(UnsafeArena& arena, std::string_view s) {
  // Empty text takes no arena space; the view returned has null data.
  if (s.empty()) return std::string_view();
  char* copy = arena.Alloc(s.size());
  std::memcpy(copy, s.data(), s.size());
  return std::string_view(copy, s.size());
}

}  // namespace internal_concurrent
}  // namespace pylonex
}  // namespace monitoring
