// The heap leak checker bench's workload: one million allocations of 100 bytes, all kept
// reachable from a global (100 MB live), then a normal exit, at which the whole-program check runs.
// Built twice: with this system's checker (HEAPCHECK_WORKLOAD_OURS: the runtime's start-up and the
// process allocator, which runs the allocation hooks) and with the compiler's leak sanitizer.
#include <cstdlib>
#include <cstring>

#if defined(HEAPCHECK_WORKLOAD_OURS)
#include "base/init_vornel.h"
#endif

namespace {
constexpr int kObjects = 1000000;
constexpr size_t kObjectBytes = 100;
void** volatile live_objects = nullptr;
}  // namespace

int main(int argc, char** argv) {
#if defined(HEAPCHECK_WORKLOAD_OURS)
  InitVornel(argv[0], &argc, &argv, true);
#else
  (void)argc;
  (void)argv;
#endif
  void** objects = static_cast<void**>(malloc(sizeof(void*) * kObjects));
  for (int i = 0; i < kObjects; ++i) {
    objects[i] = malloc(kObjectBytes);
    memset(objects[i], 0, kObjectBytes);
  }
  live_objects = objects;
  return 0;
}
