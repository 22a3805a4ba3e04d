// Sampled profiles of the allocator: pcmalloc::Profile hands a snapshot or a recording to its
// caller, who iterates its samples; the allocator's tables implement ProfileBase behind it.
// A Profile owns its table; tables are independent of the live samples they were made from.
#ifndef PCMALLOC_PROFILE_H_
#define PCMALLOC_PROFILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/time/time.h"
#include "pcmalloc/sampled_allocation.h"

namespace pcmalloc {

enum class ProfileType : int32_t {
  kHeap = 0,
  kFragmentation = 1,
  kPeakHeap = 2,
  kAllocations = 3,
  kLifetimes = 4,
  kDoNotUse = 5,
};

namespace pcmalloc_internal {
class ProfileBase;
}

class Profile {
 public:
  struct Sample {
    int64_t sum = 0;
    int64_t count = 0;
    size_t requested_size = 0;
    size_t requested_alignment = 0;
    bool requested_size_returning = false;
    size_t allocated_size = 0;
    int32_t has_norvik_context = 0;
    int64_t allocation_handle = 0;
    uint8_t access_hint = 0;
    int32_t access_allocated_in_cold = 0;
    int32_t static_init_guards = 0;
    int depth = 0;
    void* stack[pcmalloc_internal::kMaxStackDepth] = {};
    core::Time allocation_time;
    // Lifetime profiles only.
    int64_t profile_id = 0;
    core::Duration avg_lifetime;
    core::Duration stddev_lifetime;
    core::Duration min_lifetime;
    core::Duration max_lifetime;
    std::optional<bool> allocator_deallocator_cpu_matched;
    std::optional<bool> allocator_deallocator_thread_matched;
    std::optional<bool> allocator_deallocator_context_matched;
    bool is_censored = false;
    int32_t guarded_status = -100;
    uintptr_t span_start_address = 0;
  };

  Profile() = default;
  explicit Profile(std::unique_ptr<const pcmalloc_internal::ProfileBase> impl);
  Profile(Profile&&) = default;
  Profile& operator=(Profile&&) = default;
  ~Profile();

  // Calls f with each sample; nothing for an empty profile.
  void Iterate(const std::function<void(const Sample&)>& f) const;
  // kDoNotUse and a zero duration for an empty profile.
  ProfileType Type() const;
  core::Duration Duration() const;

 private:
  std::unique_ptr<const pcmalloc_internal::ProfileBase> impl_;
};

namespace pcmalloc_internal {

class ProfileBase {
 public:
  virtual ~ProfileBase() = default;
  virtual void Iterate(const std::function<void(const Profile::Sample&)>& f) const = 0;
  virtual ProfileType Type() const = 0;
  virtual core::Duration Duration() const = 0;
};

class AllocationProfilingTokenBase {
 public:
  virtual ~AllocationProfilingTokenBase() = default;
  virtual Profile Stop() && = 0;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_PROFILE_H_
