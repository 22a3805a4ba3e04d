// StackTraceTable: the allocator's profile of sample records, one entry per record added (equal
// stacks are not merged), newest first. Entries come from Static::linked_sample_allocator() under
// pageheap_lock and go back there when the table is destroyed; a table is not thread-safe.
#ifndef PCMALLOC_STACK_TRACE_TABLE_H_
#define PCMALLOC_STACK_TRACE_TABLE_H_

#include <cstdint>

#include "pcmalloc/profile.h"
#include "pcmalloc/sampled_allocation.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class StackTraceTable final : public ProfileBase {
 public:
  struct LinkedSample {
    Profile::Sample sample;
    LinkedSample* next;
  };

  explicit StackTraceTable(ProfileType type) : kind_(type) {}
  ~StackTraceTable() override;
  StackTraceTable(const StackTraceTable&) = delete;
  StackTraceTable& operator=(const StackTraceTable&) = delete;

  // Adds the record scaled by `weight`: count is the bytes it stands for divided by its allocated
  // size, rounded to nearest (possibly 0), and sum = count * allocated size.
  void AddTrace(double weight, const StackTrace& trace);

  void Iterate(const std::function<void(const Profile::Sample&)>& f) const override;
  ProfileType Type() const override { return kind_; }
  core::Duration Duration() const override { return collection_time_; }

  void set_collection_time(core::Duration d) { collection_time_ = d; }
  int frames_total() const { return frames_total_; }

 private:
  ProfileType kind_;
  core::Duration collection_time_;
  int frames_total_ = 0;
  LinkedSample* samples_head_ = nullptr;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_STACK_TRACE_TABLE_H_
