// The allocator's mmap profile: the process's live memory mappings recorded by the region map,
// one entry per region in address order, each with the stack that created it: sum = resident
// bytes, count = 1 and seven extra values: resident bytes, virtual size, 0, protection, flags,
// swapped bytes, stale bytes. Its format title is "mmapz".
//
// Defined by the library in mmapz/, which needs the process runtime and which the profile
// exporters link; declared weakly, so that a program without it sees a null address and has no
// mmap profile.
#ifndef PCMALLOC_MMAP_PROFILE_H_
#define PCMALLOC_MMAP_PROFILE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/synchronization_profiling.h"

namespace pcmalloc {

// The mmap profile, or null when mmap profiling is off.
__attribute__((weak)) std::unique_ptr<const base::Profile> GetMmapProfile();

namespace mmapz {

class MmapProfiler {
 public:
  static constexpr int kMaxFrames = 32;

  // One region: its creator's stack and its page statistics (0 where not measured).
  struct StackTraceAndStats {
    int64_t depth = 0;
    void* stack[kMaxFrames] = {};
    int64_t size = 0;
    int64_t resident = 0;
    int64_t swapped = 0;
    int64_t stale = 0;
    int32_t protection = 0;
    int32_t flags = 0;
  };

  // The snapshot handed to profile exporters; entries are kept in the order added, never merged.
  class StackTraceTable : public base::Profile {
   public:
    ~StackTraceTable() override = default;
    const char* old_format_title() const override { return "mmapz"; }
    void Iterate(void* arg, void (*fn)(void* arg, const Entry& entry)) const override;
    int64_t period() const override { return 0; }

    void AddTrace(const StackTraceAndStats& trace) { traces_.push_back(trace); }
    size_t size() const { return traces_.size(); }

   private:
    std::vector<StackTraceAndStats> traces_;
  };
};

}  // namespace mmapz
}  // namespace pcmalloc

#endif  // PCMALLOC_MMAP_PROFILE_H_
