// Test doubles for the huge-page structures: a clock the test moves by hand, a metadata allocator
// over the C heap, a virtual allocator that hands out address space it never maps, and a release
// function that records its calls and can be told to fail. The structures never touch the memory
// they manage, so the address space handed out need not exist. For the structures that live in
// static storage, fresh pages that count how many of them a structure has touched.
#ifndef PCMALLOC_HUGE_TEST_UTIL_H_
#define PCMALLOC_HUGE_TEST_UTIL_H_

#include <sys/mman.h>

#include <cstddef>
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

// Fresh anonymous pages, never backed by a huge page, to construct a structure in and count the
// pages it has touched; unmapped at the end. get() is null when the mapping failed.
class UntouchedPages {
 public:
  explicit UntouchedPages(size_t bytes)
      : size_((bytes + kPageBytes - 1) / kPageBytes * kPageBytes),
        base_(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    // A huge page would make the whole range resident at the first write.
    madvise(base_, size_, MADV_NOHUGEPAGE);
  }
  ~UntouchedPages() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  UntouchedPages(const UntouchedPages&) = delete;
  UntouchedPages& operator=(const UntouchedPages&) = delete;

  void* get() const { return base_; }
  size_t pages() const { return size_ / kPageBytes; }
  // The pages written to so far; every page when the kernel cannot say.
  size_t resident_pages() const {
    std::vector<unsigned char> in_core(pages());
    if (mincore(base_, size_, in_core.data()) != 0) return pages();
    size_t n = 0;
    for (unsigned char c : in_core) n += c & 1;
    return n;
  }

 private:
  static constexpr size_t kPageBytes = 4096;
  size_t size_;
  void* base_;
};

}  // namespace huge_testing
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_HUGE_TEST_UTIL_H_
