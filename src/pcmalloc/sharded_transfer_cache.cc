/*
 * Reads the switches that choose the sharded caches' mode and connects those caches to the
 * process's plain transfer caches, which serve as their backing store.
 */
#include "pcmalloc/sharded_transfer_cache.h"

#include "pcmalloc/experiments.h"
#include "pcmalloc/internal/environment.h"
#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {

bool use_generic_sharded_transfer_cache() {
  const char* e = thread_safe_getenv("PCMALLOC_GENERIC_SHARDED_TRANSFER_CACHE_DISABLE");
  // Only the first character counts, so "10" disables like "1", while an empty value reaches the
  // crash below.
  if (e == nullptr || e[0] == '0') return true;
  if (e[0] == '1') return false;
  Crash(kCrashPlain, __FILE__, __LINE__, "bad env var", e);
}

bool ShardedTransferCacheExperimentActive() {
  return IsExperimentActive(Experiment::TEST_ONLY_PCMALLOC_SHARDED_TRANSFER_CACHE);
}

void BackingTransferCache::InsertRange(core::Span<void*> batch) const {
  Static::transfer_cache().InsertRange(size_class_, batch);
}

int BackingTransferCache::RemoveRange(void** batch, int N) const {
  return Static::transfer_cache().RemoveRange(size_class_, batch, N);
}

// Instantiates the manager's members here for the process's own forwarder and backing.
template class ShardedTransferCacheManagerBase<ShardedStaticForwarder, BackingTransferCache>;

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
