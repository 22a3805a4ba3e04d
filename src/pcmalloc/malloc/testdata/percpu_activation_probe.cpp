// A program that starts up as every program does: before InitVornel its allocations go through
// the thread's cache; the start-up's module initialisers switch the per-CPU caches on, after
// which the thread has no cache of its own. In a process told not to use restartable sequences
// they stay off and the thread keeps its cache. Prints what it saw; exit status 0 when all held.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/init_vornel.h"
#include "pcmalloc/malloc_entry_points.h"
#include "pcmalloc/thread_cache.h"

int main(int argc, char** argv) {
  using pcmalloc::pcmalloc_internal::ThreadCache;
  PCMallocInternalFree(PCMallocInternalMalloc(64));
  const bool active_before = MallocExtension_Internal_GetPerCpuCachesActive();
  const bool cache_before = ThreadCache::GetCacheIfPresent() != nullptr;
  InitVornel(argv[0], &argc, &argv, true);
  const bool active_after = MallocExtension_Internal_GetPerCpuCachesActive();
  void* p = PCMallocInternalMalloc(64);
  PCMallocInternalFree(p);
  const bool cache_after = ThreadCache::GetCacheIfPresent() != nullptr;
  printf("active_before=%d cache_before=%d active_after=%d cache_after=%d\n", active_before,
         cache_before, active_after, cache_after);
  const char* disabled = getenv("DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES");
  const bool want_on = disabled == nullptr || strcmp(disabled, "1") != 0;
  const bool ok = !active_before && cache_before && active_after == want_on &&
                  cache_after != want_on && p != nullptr;
  return ok ? 0 : 1;
}
