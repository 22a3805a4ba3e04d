// The hooks through which every hash table reports to the hash-table sampling profiler.
//
// A table holds a `HashtablezInfoHandle`: null when the table is not sampled, which is the
// common case and costs one pointer test per report. Only a sampled table reaches the
// out-of-line `Record*Slow` functions.
//
// The sampler itself is not part of this build yet: `Sample` never samples, so no table ever
// holds a record and the slow functions are never reached (their definitions do nothing). The
// sampler replaces `Sample` and the slow functions in place, keeping these names.
#ifndef CORE_CONTAINER_INTERNAL_HASHTABLEZ_SAMPLER_H_
#define CORE_CONTAINER_INTERNAL_HASHTABLEZ_SAMPLER_H_

#include <cstddef>
#include <cstdint>

namespace core {
namespace container_internal {

// The sample record of one table; defined by the sampler.
struct HashtablezInfo;

void RecordInsertSlow(HashtablezInfo* info, size_t hash, size_t distance_from_desired);
void RecordEraseSlow(HashtablezInfo* info);
void RecordRehashSlow(HashtablezInfo* info, size_t total_probe_length);
void RecordReservationSlow(HashtablezInfo* info, size_t target_capacity);
void RecordClearedReservationSlow(HashtablezInfo* info);
void RecordStorageChangedSlow(HashtablezInfo* info, size_t size, size_t capacity);
// Returns a record for a table that has just allocated for the first time, or null.
HashtablezInfo* SampleSlow(size_t inline_element_size);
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

// The sampling decision made on a table's first allocation. Not sampled: the sampler is not
// built yet; it replaces this with the per-thread countdown that calls SampleSlow.
inline HashtablezInfoHandle Sample(size_t /*inline_element_size*/) {
  return HashtablezInfoHandle();
}

}  // namespace container_internal
}  // namespace core

#endif  // CORE_CONTAINER_INTERNAL_HASHTABLEZ_SAMPLER_H_
