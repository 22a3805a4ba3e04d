// Two threads race the allocator's first initialisation. The race runs in this unit's static
// initialiser, which the link order puts before the allocator's own (whose flag registration
// initialises it too). Exits 0 when the state was built exactly once.
#include <cstdio>
#include <thread>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/static_vars.h"

namespace {

using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::Static;

bool was_inited_before_race = true;
bool built_once = false;

bool BuiltOnce() {
  core::base_internal::SpinLockHolder l(&pageheap_lock);
  const auto spans = Static::span_allocator().stats();
  const auto samples = Static::sampledallocation_allocator().stats();
  return Static::IsInited() && spans.in_use == 2 && spans.total == 2 && samples.in_use == 0 &&
         samples.total == 1 && Static::arena().blocks == 1;
}

const int race_done = [] {
  was_inited_before_race = Static::IsInited();
  std::thread a(Static::SlowInitIfNecessary);
  std::thread b(Static::SlowInitIfNecessary);
  a.join();
  b.join();
  built_once = BuiltOnce();
  return 0;
}();

}  // namespace

int main() {
  if (was_inited_before_race) {
    fprintf(stderr, "the allocator was initialised before the race\n");
    return 1;
  }
  if (!built_once || !BuiltOnce()) {
    fprintf(stderr, "the allocator's state was not built exactly once\n");
    return 1;
  }
  return 0;
}
