// The hash-table sampling profiler: a random sample of about one table in N (N being the sample
// parameter) gets a statistics record that every later operation of that table updates.
//
// A table holds a `HashtablezInfoHandle`: null when the table is not sampled, which is the
// common case and costs one pointer test per report. The sampling decision on a table's first
// allocation is one thread-local decrement and compare; only about one table per mean interval
// reaches SampleSlow. Records live in a global recorder and are reused, never freed.
//
// Concurrency: the per-thread countdown needs no lock. A record is written by its table's owner
// (one thread at a time) and may be read concurrently by a profile reader: fields updated with
// read-modify-write are atomic, the others relaxed load-and-store.
#ifndef CORE_CONTAINER_INTERNAL_HASHTABLEZ_SAMPLER_H_
#define CORE_CONTAINER_INTERNAL_HASHTABLEZ_SAMPLER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/base/attributes.h"
#include "core/profiling/internal/sample_recorder.h"
#include "core/time/time.h"

namespace core {
namespace container_internal {

// The statistics of one sampled table. Probe lengths are counted in groups of 16 control bytes.
struct HashtablezInfo : public profiling_internal::Sample<HashtablezInfo> {
  static constexpr int kMaxStackDepth = 64;

  HashtablezInfo() = default;
  HashtablezInfo(const HashtablezInfo&) = delete;
  HashtablezInfo& operator=(const HashtablezInfo&) = delete;

  // Resets every statistic for a new table; called under init_mu.
  void PrepareForSampling(int64_t stride, size_t inline_element_size_value);

  std::atomic<size_t> capacity{0};
  std::atomic<size_t> size{0};
  std::atomic<size_t> num_erases{0};
  std::atomic<size_t> num_rehashes{0};
  std::atomic<size_t> max_probe_length{0};
  std::atomic<size_t> total_probe_length{0};
  std::atomic<size_t> hashes_bitwise_or{0};
  std::atomic<size_t> hashes_bitwise_and{0};
  std::atomic<size_t> hashes_bitwise_xor{0};
  std::atomic<size_t> max_reserve{0};
  core::Time create_time;
  int32_t depth = 0;
  void* stack[kMaxStackDepth];
  size_t inline_element_size = 0;
};

void RecordInsertSlow(HashtablezInfo* info, size_t hash, size_t distance_from_desired);
void RecordEraseSlow(HashtablezInfo* info);
void RecordRehashSlow(HashtablezInfo* info, size_t total_probe_length);
void RecordReservationSlow(HashtablezInfo* info, size_t target_capacity);
void RecordClearedReservationSlow(HashtablezInfo* info);
void RecordStorageChangedSlow(HashtablezInfo* info, size_t size, size_t capacity);

// The per-thread countdown to the next sampled table and the stride that produced it.
struct SamplingState {
  int64_t next_sample;
  int64_t sample_stride;
};
extern thread_local SamplingState global_next_sample CORE_ATTRIBUTE_INITIAL_EXEC;

// Returns a record for a table that has just allocated for the first time, or null.
HashtablezInfo* SampleSlow(SamplingState& next_sample, size_t inline_element_size);
// The table is gone or dropped its sample; the record can be reused.
void UnsampleSlow(HashtablezInfo* info);

class HashtablezInfoHandle {
 public:
  HashtablezInfoHandle() = default;
  explicit HashtablezInfoHandle(HashtablezInfo* info) : info_(info) {}

  bool IsSampled() const { return info_ != nullptr; }
  HashtablezInfo* info() const { return info_; }

  void Unregister() {
    if (info_ != nullptr) UnsampleSlow(info_);
    info_ = nullptr;
  }
  void RecordInsert(size_t hash, size_t distance_from_desired) {
    if (info_ != nullptr) RecordInsertSlow(info_, hash, distance_from_desired);
  }
  void RecordErase() {
    if (info_ != nullptr) RecordEraseSlow(info_);
  }
  void RecordRehash(size_t total_probe_length) {
    if (info_ != nullptr) RecordRehashSlow(info_, total_probe_length);
  }
  void RecordReservation(size_t target_capacity) {
    if (info_ != nullptr) RecordReservationSlow(info_, target_capacity);
  }
  void RecordClearedReservation() {
    if (info_ != nullptr) RecordClearedReservationSlow(info_);
  }
  void RecordStorageChanged(size_t size, size_t capacity) {
    if (info_ != nullptr) RecordStorageChangedSlow(info_, size, capacity);
  }

 private:
  HashtablezInfo* info_ = nullptr;
};

// The sampling decision made on a table's first allocation.
inline HashtablezInfoHandle Sample(size_t inline_element_size) {
  if (CORE_PREDICT_TRUE(--global_next_sample.next_sample > 0)) return HashtablezInfoHandle();
  return HashtablezInfoHandle(SampleSlow(global_next_sample, inline_element_size));
}

using HashtablezSampler = profiling_internal::SampleRecorder<HashtablezInfo>;

// The process-wide recorder, built on first use and never destroyed.
HashtablezSampler& GlobalHashtablezSampler();

// Settings, applied by the flag layer.
using HashtablezConfigListener = void (*)();
void SetHashtablezConfigListener(HashtablezConfigListener l);
bool IsHashtablezEnabled();
void SetHashtablezEnabledInternal(bool enabled);
int32_t GetHashtablezSampleParameter();
// Rates of 0 or less are reported and ignored.
void SetHashtablezSampleParameterInternal(int32_t rate);
size_t GetHashtablezMaxSamples();
// 0 is reported and ignored.
void SetHashtablezMaxSamplesInternal(size_t max);

}  // namespace container_internal
}  // namespace core

// Whether every table is sampled: a hook for tests of other builds; false in this system.
extern "C" bool CoreContainerInternalSampleEverything();

#endif  // CORE_CONTAINER_INTERNAL_HASHTABLEZ_SAMPLER_H_
