/*
 * Decides which arenas get a statistics record and fills those records in. An arena constructor
 * counts down a thread-local stride; when it runs out, SampleSlow draws the next stride and
 * registers a record in the process-wide recorder. The arena then reports each new block through
 * RecordAllocateSlow and gives the record back through UnsampleSlow. Settings are independent
 * atomics read when a stride is drawn, so a new rate affects a thread only after its current
 * countdown ends.
 */
#include "msg/internal/arenaz_sampler.h"

#include <utility>

#include "core/base/internal/raw_logging.h"
#include "core/base/internal/sysinfo.h"
#include "core/debugging/stacktrace.h"
#include "core/profiling/internal/exponential_biased.h"

namespace msg {
namespace internal {

namespace {

constexpr int32_t kDefaultSampleParameter = 1024;

// These have constant initialisers, so a value stored by a flag callback before main is not
// overwritten by later initialisation.
std::atomic<bool> g_arenaz_enabled{true};
std::atomic<int32_t> g_arenaz_sample_parameter{kDefaultSampleParameter};
std::atomic<ThreadSafeArenazConfigListener> g_arenaz_config_listener{nullptr};

thread_local core::profiling_internal::ExponentialBiased g_exponential_biased_generator;

}  // namespace

// Zero marks a thread that has drawn no stride yet: Sample takes it to -1, which SampleSlow
// recognises as the first call. A running countdown reaches SampleSlow at 0.
thread_local SamplingState global_sampling_state CORE_ATTRIBUTE_INITIAL_EXEC = {0, 0};

ThreadSafeArenazSampler& GlobalThreadSafeArenazSampler() {
  // Left undestroyed so that arenas torn down during process exit can still unregister.
  static ThreadSafeArenazSampler* const sampler = new ThreadSafeArenazSampler();
  return *sampler;
}

void ThreadSafeArenaStats::PrepareForSampling(int64_t stride) {
  for (BlockStats& bin : block_histogram) {
    bin.num_allocations.store(0, std::memory_order_relaxed);
    bin.bytes_allocated.store(0, std::memory_order_relaxed);
    bin.bytes_used.store(0, std::memory_order_relaxed);
    bin.bytes_wasted.store(0, std::memory_order_relaxed);
  }
  max_block_size.store(0, std::memory_order_relaxed);
  thread_ids.store(0, std::memory_order_relaxed);
  weight = stride;
  depth = core::GetStackTrace(stack, kMaxStackDepth, 0);
}

// Using bytes - 1 keeps powers of two in the lower bin: 4096 gives 12 bits and bin 5, 4097 gives
// 13 bits and bin 6. The early return also keeps zero away from the count of leading zeros, which
// is undefined there.
size_t ThreadSafeArenaStats::FindBin(size_t bytes) {
  if (bytes <= 128) return 0;
  if (bytes > (size_t{1} << 20)) return kBlockHistogramBins - 1;
  // ceil(log2 bytes) - 7
  return static_cast<size_t>(64 - __builtin_clzll(bytes - 1)) - 7;
}

ThreadSafeArenaStats* SampleSlow(SamplingState& state) {
  const bool first = state.next_sample < 0;
  const int64_t stride = g_exponential_biased_generator.GetStride(
      g_arenaz_sample_parameter.load(std::memory_order_relaxed));
  state.next_sample = stride;
  // The weight must be the stride that just ran out, since that is how many arenas this sample
  // stands for; the new one belongs to the next sample.
  const int64_t old_stride = std::exchange(state.sample_stride, stride);
  if (!g_arenaz_enabled.load(std::memory_order_relaxed)) return nullptr;
  // The first arena of a thread only starts the countdown.
  if (first) {
    // This arena uses up one step of the new stride. A stride of 5 leaves 4, and the fifth arena
    // is sampled; a stride of 1 leaves 0, so this arena is sampled through one recursive call that
    // no longer counts as first.
    if (CORE_PREDICT_TRUE(--state.next_sample > 0)) return nullptr;
    return SampleSlow(state);
  }
  return GlobalThreadSafeArenazSampler().Register(old_stride);
}

void UnsampleSlow(ThreadSafeArenaStats* stats) {
  GlobalThreadSafeArenazSampler().Unregister(stats);
}

void RecordAllocateSlow(ThreadSafeArenaStats* stats, size_t used, size_t allocated,
                        size_t wasted) {
  ThreadSafeArenaStats::BlockStats& added =
      stats->block_histogram[ThreadSafeArenaStats::FindBin(allocated)];
  added.num_allocations.fetch_add(1, std::memory_order_relaxed);
  added.bytes_allocated.fetch_add(allocated, std::memory_order_relaxed);
  // Used and wasted bytes together are the retired block's size, so they land in the bin that
  // counted its allocation, not in the new block's.
  ThreadSafeArenaStats::BlockStats& retired =
      stats->block_histogram[ThreadSafeArenaStats::FindBin(used + wasted)];
  retired.bytes_used.fetch_add(used, std::memory_order_relaxed);
  retired.bytes_wasted.fetch_add(wasted, std::memory_order_relaxed);
  // Not atomic as a whole: a lost update only understates the largest block.
  if (allocated > stats->max_block_size.load(std::memory_order_relaxed)) {
    stats->max_block_size.store(allocated, std::memory_order_relaxed);
  }
  const uint64_t tid = static_cast<uint64_t>(core::base_internal::GetCachedTID());
  // Thread ids that agree modulo 63 share a bit, so the set bits give a lower bound on the number
  // of threads.
  stats->thread_ids.fetch_or(uint64_t{1} << (tid % 63), std::memory_order_relaxed);
}

void SetThreadSafeArenazConfigListener(ThreadSafeArenazConfigListener listener) {
  g_arenaz_config_listener.store(listener, std::memory_order_release);
}

ThreadSafeArenazConfigListener GetThreadSafeArenazConfigListener() {
  return g_arenaz_config_listener.load(std::memory_order_acquire);
}

// The setters only store; none of them calls the listener, so whoever changes a setting must do
// that.
void SetThreadSafeArenazEnabledInternal(bool enabled) {
  g_arenaz_enabled.store(enabled, std::memory_order_release);
}

void SetThreadSafeArenazSampleParameterInternal(int32_t rate) {
  if (rate > 0) {
    g_arenaz_sample_parameter.store(rate, std::memory_order_release);
  } else {
    RAW_LOG(ERROR, "Invalid thread safe arenaz sample rate: %lld", static_cast<long long>(rate));
  }
}

void SetThreadSafeArenazMaxSamplesInternal(int64_t max) {
  if (max > 0) {
    // The check above must come first: a negative value would convert to a huge size_t.
    GlobalThreadSafeArenazSampler().SetMaxSamples(static_cast<size_t>(max));
  } else {
    RAW_LOG(ERROR, "Invalid thread safe arenaz max samples: %lld", static_cast<long long>(max));
  }
}

bool IsThreadSafeArenazEnabled() { return g_arenaz_enabled.load(std::memory_order_acquire); }

int32_t ThreadSafeArenazSampleParameter() {
  return g_arenaz_sample_parameter.load(std::memory_order_acquire);
}

size_t ThreadSafeArenazMaxSamples() { return GlobalThreadSafeArenazSampler().GetMaxSamples(); }

}  // namespace internal
}  // namespace msg
