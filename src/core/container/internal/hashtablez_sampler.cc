/*
 * Decides which hash tables get a statistics record, updates those records as tables report
 * operations, and holds the process-wide sampling settings. The inline countdown in the header
 * calls SampleSlow only once it is no longer positive; SampleSlow draws the next stride and may
 * register a record with the global recorder. From then on the table's handle routes its reports
 * to the Record functions, until UnsampleSlow gives the record back. The sample parameter is read
 * only when a stride is drawn, so a change reaches a thread after its current countdown ends.
 */
#include "core/container/internal/hashtablez_sampler.h"

#include <utility>

#include "core/base/internal/raw_logging.h"
#include "core/debugging/stacktrace.h"
#include "core/profiling/internal/exponential_biased.h"
#include "core/time/clock.h"

extern "C" bool CoreContainerInternalSampleEverything() { return false; }

namespace core {
namespace container_internal {
namespace {

constexpr int32_t kDefaultSampleParameter = 1 << 10;
// Where the setters report invalid values.
constexpr char kSamplerFile[] = "hashtablez_sampler";
constexpr int kInvalidRateLine = 266;
constexpr int kInvalidMaxSamplesLine = 283;
// Groups of control bytes in which probe lengths are counted.
constexpr size_t kProbeGroupWidth = 16;

std::atomic<bool> g_hashtablez_enabled{true};
std::atomic<int32_t> g_hashtablez_sample_parameter{kDefaultSampleParameter};
std::atomic<HashtablezConfigListener> g_hashtablez_config_listener{nullptr};

thread_local profiling_internal::ExponentialBiased g_exponential_biased_generator;

enum ForceState { kDontForce = 0, kForce = 1, kUninitialized = 2 };
std::atomic<int> g_force_state{kUninitialized};

bool ShouldForceSampling() {
  int state = g_force_state.load(std::memory_order_relaxed);
  // Threads may race to fill this cache, but they all store the same answer from the hook, so
  // relaxed ordering is enough.
  if (CORE_PREDICT_FALSE(state == kUninitialized)) {
    state = CoreContainerInternalSampleEverything() ? kForce : kDontForce;
    g_force_state.store(state, std::memory_order_relaxed);
  }
  return state == kForce;
}

// The load and the store are separate steps, so this relies on a record having one writer at a
// time; with two, a smaller value could overwrite a larger one.
void StoreMax(std::atomic<size_t>& field, size_t value) {
  if (value > field.load(std::memory_order_relaxed)) field.store(value, std::memory_order_relaxed);
}

}  // namespace

// Starting at 0 makes a thread's first decrement give -1, which SampleSlow recognises as a first
// call; a countdown that runs out normally stops at 0.
thread_local SamplingState global_next_sample CORE_ATTRIBUTE_INITIAL_EXEC = {0, 0};

HashtablezSampler& GlobalHashtablezSampler() {
  // Deliberately leaked, so tables destroyed during static destruction can still unregister.
  static HashtablezSampler* const sampler = new HashtablezSampler();
  return *sampler;
}

void HashtablezInfo::PrepareForSampling(int64_t stride, size_t inline_element_size_value) {
  capacity.store(0, std::memory_order_relaxed);
  size.store(0, std::memory_order_relaxed);
  num_erases.store(0, std::memory_order_relaxed);
  num_rehashes.store(0, std::memory_order_relaxed);
  max_probe_length.store(0, std::memory_order_relaxed);
  total_probe_length.store(0, std::memory_order_relaxed);
  hashes_bitwise_or.store(0, std::memory_order_relaxed);
  // All ones is the neutral start for AND; starting from 0 would keep the result at 0 whatever was
  // inserted.
  hashes_bitwise_and.store(~size_t{0}, std::memory_order_relaxed);
  hashes_bitwise_xor.store(0, std::memory_order_relaxed);
  max_reserve.store(0, std::memory_order_relaxed);
  create_time = core::Now();
  weight = stride;
  depth = GetStackTrace(stack, kMaxStackDepth, 0);
  inline_element_size = inline_element_size_value;
}

HashtablezInfo* SampleSlow(SamplingState& next_sample, size_t inline_element_size) {
  if (CORE_PREDICT_FALSE(ShouldForceSampling())) {
    // The next table's decrement turns 1 into 0, which leads straight back here, so forcing keeps
    // applying to every table.
    next_sample.next_sample = 1;
    const int64_t old_stride = std::exchange(next_sample.sample_stride, 1);
    return GlobalHashtablezSampler().Register(old_stride, inline_element_size);
  }

  // Must be read before the countdown is overwritten below.
  const bool first = next_sample.next_sample < 0;
  const int64_t next_stride = g_exponential_biased_generator.GetStride(
      g_hashtablez_sample_parameter.load(std::memory_order_relaxed));
  next_sample.next_sample = next_stride;
  // The record's weight is the stride that has just run out, not the new one: if 900 ran out and
  // 1100 is drawn, the weight is 900.
  const int64_t old_stride = std::exchange(next_sample.sample_stride, next_stride);

  // Tested after the countdown is restarted, so that a disabled sampler does not send every table
  // down this slow path.
  if (!g_hashtablez_enabled.load(std::memory_order_relaxed)) return nullptr;

  // The thread's first table only starts the countdown.
  if (first) {
    // This table counts against the new stride: 5 becomes 4 and it goes unsampled, while 1 becomes
    // 0 and the second call, no longer a first one, samples it with weight 1.
    if (CORE_PREDICT_TRUE(--next_sample.next_sample > 0)) return nullptr;
    return SampleSlow(next_sample, inline_element_size);
  }
  return GlobalHashtablezSampler().Register(old_stride, inline_element_size);
}

void UnsampleSlow(HashtablezInfo* info) { GlobalHashtablezSampler().Unregister(info); }

void RecordInsertSlow(HashtablezInfo* info, size_t hash, size_t distance_from_desired) {
  // Rounds down to whole groups: distances 0 to 15 give 0, and 35 gives 2.
  const size_t probe_length = distance_from_desired / kProbeGroupWidth;
  // Together the aggregates expose poor hashes: a bit still set in the AND was 1 in every hash,
  // and a bit still clear in the OR was 0 in every hash.
  info->hashes_bitwise_and.fetch_and(hash, std::memory_order_relaxed);
  info->hashes_bitwise_or.fetch_or(hash, std::memory_order_relaxed);
  info->hashes_bitwise_xor.fetch_xor(hash, std::memory_order_relaxed);
  StoreMax(info->max_probe_length, probe_length);
  info->total_probe_length.fetch_add(probe_length, std::memory_order_relaxed);
  info->size.fetch_add(1, std::memory_order_relaxed);
}

void RecordEraseSlow(HashtablezInfo* info) {
  info->size.fetch_sub(1, std::memory_order_relaxed);
  info->num_erases.store(info->num_erases.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
}

void RecordRehashSlow(HashtablezInfo* info, size_t total_probe_length) {
  // Replaces the running total instead of adding to it, because the old probe lengths no longer
  // apply after a rehash.
  info->total_probe_length.store(total_probe_length / kProbeGroupWidth,
                                 std::memory_order_relaxed);
  // Erases are therefore counted since the last rehash, not over the table's lifetime.
  info->num_erases.store(0, std::memory_order_relaxed);
  info->num_rehashes.store(info->num_rehashes.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
}

void RecordReservationSlow(HashtablezInfo* info, size_t target_capacity) {
  StoreMax(info->max_reserve, target_capacity);
}

void RecordClearedReservationSlow(HashtablezInfo* info) {
  // StoreMax never lowers the value, so forgetting a reservation needs this explicit reset.
  info->max_reserve.store(0, std::memory_order_relaxed);
}

void RecordStorageChangedSlow(HashtablezInfo* info, size_t size, size_t capacity) {
  info->size.store(size, std::memory_order_relaxed);
  info->capacity.store(capacity, std::memory_order_relaxed);
  // An empty table has no probes left to total; the hash aggregates, the maximum probe length and
  // the rehash count are kept.
  if (size == 0) {
    info->total_probe_length.store(0, std::memory_order_relaxed);
    info->num_erases.store(0, std::memory_order_relaxed);
  }
}

void SetHashtablezConfigListener(HashtablezConfigListener l) {
  g_hashtablez_config_listener.store(l, std::memory_order_release);
}

bool IsHashtablezEnabled() { return g_hashtablez_enabled.load(std::memory_order_acquire); }

void SetHashtablezEnabledInternal(bool enabled) {
  g_hashtablez_enabled.store(enabled, std::memory_order_release);
}

int32_t GetHashtablezSampleParameter() {
  return g_hashtablez_sample_parameter.load(std::memory_order_acquire);
}

void SetHashtablezSampleParameterInternal(int32_t rate) {
  // A rejected rate leaves the previous one in force.
  if (rate > 0) {
    g_hashtablez_sample_parameter.store(rate, std::memory_order_release);
  } else {
    raw_log_internal::RawLog(LogSeverity::kError, kSamplerFile, kInvalidRateLine,
                             "Invalid hashtablez sample rate: %lld",
                             static_cast<long long>(rate));
  }
}

// The limit lives in the recorder itself, so reading or setting it builds the recorder if no table
// has yet been sampled.
size_t GetHashtablezMaxSamples() { return GlobalHashtablezSampler().GetMaxSamples(); }

void SetHashtablezMaxSamplesInternal(size_t max) {
  if (max > 0) {
    GlobalHashtablezSampler().SetMaxSamples(max);
  } else {
    raw_log_internal::RawLog(LogSeverity::kError, kSamplerFile, kInvalidMaxSamplesLine,
                             "Invalid hashtablez max samples: 0");
  }
}

}  // namespace container_internal
}  // namespace core
