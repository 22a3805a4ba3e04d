// Test doubles for the huge-page structures: a clock the test moves by hand, a metadata allocator
// over the C heap, a virtual allocator that hands out address space it never maps, and a release
// function that records its calls and can be told to fail. The structures never touch the memory
// they manage, so the address space handed out need not exist.
#ifndef PCMALLOC_HUGE_TEST_UTIL_H_
#define PCMALLOC_HUGE_TEST_UTIL_H_

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "pcmalloc/huge_allocator.h"
#include "pcmalloc/internal/clock.h"
#include "pcmalloc/memory_modify_function.h"
#include "pcmalloc/pages.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace huge_testing {

// The fake clock's reading and rate; FakeClockScope resets both.
inline int64_t fake_now = 0;
inline double fake_freq = 1024;

inline int64_t FakeNow() { return fake_now; }
inline double FakeFreq() { return fake_freq; }
inline constexpr Clock kFakeClock{FakeNow, FakeFreq};

struct FakeClockScope {
  explicit FakeClockScope(int64_t now = 0, double freq = 1024) {
    fake_now = now;
    fake_freq = freq;
  }
  ~FakeClockScope() {
    fake_now = 0;
    fake_freq = 1024;
  }
  // Moves the clock on by `seconds`.
  void Advance(double seconds) { fake_now += static_cast<int64_t>(seconds * fake_freq); }
};

// Records from the C heap, freed when the allocator goes: it must outlive their users.
class HeapMetadataAllocator final : public MetadataAllocator {
 public:
  ~HeapMetadataAllocator() override {
    for (void* p : blocks_) std::free(p);
  }
  void* operator()(size_t bytes) override {
    void* p = std::malloc(bytes);
    blocks_.push_back(p);
    return p;
  }
  size_t calls() const { return blocks_.size(); }

 private:
  std::vector<void*> blocks_;
};

// Address space from a counter, starting at huge page `first`. Each call may be made to fail,
// to start further on (leaving a gap) or to give extra huge pages.
class FakeVirtualAllocator final : public VirtualAllocator {
 public:
  explicit FakeVirtualAllocator(uintptr_t first = uintptr_t{1} << 20) : next_(first) {}

  std::pair<void*, size_t> operator()(size_t bytes, size_t alignment) override {
    ++calls;
    last_bytes = bytes;
    last_alignment = alignment;
    if (fail) return {nullptr, 0};
    next_ += gap.raw_num();
    const size_t pages = (bytes + kHugePageSize - 1) / kHugePageSize + extra.raw_num();
    void* p = HugePage(next_).start_addr();
    next_ += pages;
    return {p, pages * kHugePageSize};
  }

  HugePage next() const { return HugePage(next_); }

  bool fail = false;
  HugeLength gap;
  HugeLength extra;
  int calls = 0;
  size_t last_bytes = 0;
  size_t last_alignment = 0;

 private:
  uintptr_t next_;
};

// Release calls, recorded in order; ReleaseLogScope clears the log and the failure switch.
struct ReleaseCall {
  void* start;
  size_t length;
  friend bool operator==(const ReleaseCall&, const ReleaseCall&) = default;
};
inline std::vector<ReleaseCall> release_log;
inline bool release_fails = false;

inline bool RecordingRelease(void* start, size_t length) {
  release_log.push_back({start, length});
  return !release_fails;
}
inline constexpr MemoryModifyFunction kRecordingRelease{RecordingRelease};

struct ReleaseLogScope {
  ReleaseLogScope() { Reset(); }
  ~ReleaseLogScope() { Reset(); }
  static void Reset() {
    release_log.clear();
    release_fails = false;
  }
};

}  // namespace huge_testing
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_HUGE_TEST_UTIL_H_
