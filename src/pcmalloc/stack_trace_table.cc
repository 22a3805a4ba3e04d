/*
 * Turns sampled stack traces into a linked list of profile entries, and lets Profile forward to
 * whichever implementation it owns. AddTrace takes storage from the shared pool, fills the entry
 * and links it at the head; Iterate walks that list, and the destructor hands each entry back. The
 * pool needs pageheap_lock, which is held just for the pool calls and never while an entry is
 * filled or a callback runs.
 */
#include "pcmalloc/stack_trace_table.h"

#include <new>

#include "pcmalloc/static_vars.h"

namespace pcmalloc {

Profile::Profile(std::unique_ptr<const pcmalloc_internal::ProfileBase> impl)
    : impl_(std::move(impl)) {}

Profile::~Profile() = default;

void Profile::Iterate(const std::function<void(const Sample&)>& f) const {
  if (impl_ != nullptr) impl_->Iterate(f);
}

// A Profile without an implementation answers with neutral values: this type, a zero duration and
// no samples.
ProfileType Profile::Type() const {
  return impl_ == nullptr ? ProfileType::kDoNotUse : impl_->Type();
}

core::Duration Profile::Duration() const {
  return impl_ == nullptr ? core::ZeroDuration() : impl_->Duration();
}

namespace pcmalloc_internal {

StackTraceTable::~StackTraceTable() {
  while (samples_head_ != nullptr) {
    LinkedSample* s = samples_head_;
    // The link must be read before the entry is destroyed and its storage returned.
    samples_head_ = s->next;
    s->~LinkedSample();
    PageHeapLockHolder h(&pageheap_lock);
    Static::linked_sample_allocator().Delete(s);
  }
}

void StackTraceTable::AddTrace(double weight, const StackTrace& trace) {
  // Counts the full frame_count, even when the copy below is cut to kMaxStackDepth.
  frames_total_ += static_cast<int>(trace.frame_count);
  LinkedSample* entry;
  {
    PageHeapLockHolder h(&pageheap_lock);
    entry = Static::linked_sample_allocator().New();
  }
  new (entry) LinkedSample{};
  Profile::Sample& s = entry->sample;
  const uint64_t allocated = trace.occupied_size;
  const auto bytes = static_cast<uint64_t>(AllocatedBytes(trace) * weight + 0.5);
  // Adding half the size rounds to nearest: 1280 bytes at 128 give 10, while 102 bytes at 1024
  // give 0. A zero size would divide by zero, so it counts as 0.
  s.count = allocated == 0 ? 0 : static_cast<int64_t>((bytes + allocated / 2) / allocated);
  // Built from the rounded count, so sum is a whole number of objects and can differ from bytes.
  s.sum = s.count * static_cast<int64_t>(allocated);
  s.requested_size = trace.asked_size;
  s.requested_alignment = trace.asked_alignment;
  s.requested_size_returning = trace.reports_capacity;
  s.allocated_size = allocated;
  s.has_norvik_context = trace.has_norvik_context ? 1 : 0;
  s.allocation_handle = trace.handle;
  s.access_hint = trace.access_byte;
  s.access_allocated_in_cold = trace.in_cold_memory ? 1 : 0;
  s.static_init_guards = trace.static_init_guards;
  const uint64_t depth = trace.frame_count < kMaxStackDepth ? trace.frame_count : kMaxStackDepth;
  s.depth = static_cast<int>(depth);
  for (uint64_t i = 0; i < depth; ++i) s.stack[i] = trace.frames[i];
  s.allocation_time = trace.sampled_at;
  s.guarded_status = trace.guard_outcome;
  s.span_start_address = trace.span_start;
  entry->next = samples_head_;
  samples_head_ = entry;
}

void StackTraceTable::Iterate(const std::function<void(const Profile::Sample&)>& f) const {
  for (const LinkedSample* s = samples_head_; s != nullptr; s = s->next) f(s->sample);
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
