// Sampling of arenas for statistics. About one arena in `ThreadSafeArenazSampleParameter()` gets a
// ThreadSafeArenaStats record, held in a process-wide recorder: a histogram of its new blocks by
// size, its largest block, a fingerprint of the threads that grew it and the stack that created it.
//
// Unsampled arenas pay one thread-local decrement and comparison at construction. Records are
// never freed: a destroyed arena's record goes to the recorder's dead list and is reused.
// Everything here is thread-safe; the counters of a record take atomic adds from any thread.
// The setters and getters may run before main (flag callbacks call them).
#ifndef MSG_INTERNAL_ARENAZ_SAMPLER_H_
#define MSG_INTERNAL_ARENAZ_SAMPLER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/base/attributes.h"
#include "core/profiling/internal/sample_recorder.h"

namespace msg {
namespace internal {

// The statistics of one sampled arena.
struct ThreadSafeArenaStats : core::profiling_internal::Sample<ThreadSafeArenaStats> {
  static constexpr size_t kBlockHistogramBins = 15;
  static constexpr int kMaxStackDepth = 64;

  struct BlockStats {
    std::atomic<int32_t> num_allocations{0};
    std::atomic<size_t> bytes_allocated{0};
    std::atomic<size_t> bytes_used{0};
    std::atomic<size_t> bytes_wasted{0};
  };

  // Zeroes the counters, stores the weight and captures the calling stack. Called by the
  // recorder with init_mu held.
  void PrepareForSampling(int64_t stride);

  // Bin of a block of `bytes`: 0 up to 128, i for (2^(6+i), 2^(7+i)], 14 above 2^20.
  static size_t FindBin(size_t bytes);

  BlockStats block_histogram[kBlockHistogramBins];
  std::atomic<size_t> max_block_size{0};
  std::atomic<uint64_t> thread_ids{0};  // bit (thread id mod 63) per thread that added a block
  int32_t depth = 0;
  void* stack[kMaxStackDepth] = {};
};

using ThreadSafeArenazSampler = core::profiling_internal::SampleRecorder<ThreadSafeArenaStats>;

// The process-wide recorder, created on first use and never destroyed.
ThreadSafeArenazSampler& GlobalThreadSafeArenazSampler();

// A thread's countdown to its next sampled arena and the stride that set it.
struct SamplingState {
  int64_t next_sample;
  int64_t sample_stride;
};
extern thread_local SamplingState global_sampling_state CORE_ATTRIBUTE_INITIAL_EXEC;

// A record for an arena being constructed whose countdown ran out, or null (not sampled).
ThreadSafeArenaStats* SampleSlow(SamplingState& state);
// The sampled arena is being destroyed.
void UnsampleSlow(ThreadSafeArenaStats* stats);
// A sampled arena took a new block of `allocated` bytes; the block it retired had `used` bytes
// in use and `wasted` bytes left over.
void RecordAllocateSlow(ThreadSafeArenaStats* stats, size_t used, size_t allocated, size_t wasted);

// What an arena constructor calls: a record when this arena is sampled, else null.
inline ThreadSafeArenaStats* Sample() {
  SamplingState& state = global_sampling_state;
  if (CORE_PREDICT_TRUE(state.next_sample-- > 1)) return nullptr;
  return SampleSlow(state);
}

// Called after a configuration change made inside the sampler rather than through the flags.
using ThreadSafeArenazConfigListener = void (*)();
void SetThreadSafeArenazConfigListener(ThreadSafeArenazConfigListener listener);
ThreadSafeArenazConfigListener GetThreadSafeArenazConfigListener();

void SetThreadSafeArenazEnabledInternal(bool enabled);
// Values of 0 or less are refused with an ERROR line and leave the parameter as it was.
void SetThreadSafeArenazSampleParameterInternal(int32_t rate);
// Values below 1 are refused with an ERROR line and leave the maximum as it was.
void SetThreadSafeArenazMaxSamplesInternal(int64_t max);
bool IsThreadSafeArenazEnabled();
int32_t ThreadSafeArenazSampleParameter();
size_t ThreadSafeArenazMaxSamples();

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_ARENAZ_SAMPLER_H_
