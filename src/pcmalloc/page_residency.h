// Page-level statistics of address ranges, read from the kernel's per-process page files:
// Residency from the page map (resident and swapped pages), PageFlags from the page-flags file
// (stale pages, a transparent huge page judged by its head page).
//
// Each reader owns one file descriptor and a buffer of 512 entries; it is meant for one thread and
// one snapshot. Neither allocates, so both may run while allocator locks are held.
#ifndef PCMALLOC_PAGE_RESIDENCY_H_
#define PCMALLOC_PAGE_RESIDENCY_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/status/status.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// Entries read at once from a page file.
inline constexpr int kPageEntriesPerRead = 512;

class Residency {
 public:
  struct Info {
    size_t bytes_resident = 0;
    size_t bytes_swapped = 0;
  };

  // Opens "/proc/self/pagemap".
  Residency();
  // Opens `path`, silently left without a file when it cannot.
  explicit Residency(const char* path);
  ~Residency();
  Residency(const Residency&) = delete;
  Residency& operator=(const Residency&) = delete;

  // The bytes of [addr, addr + size) that are resident and swapped; no value without a file or
  // after a failed read.
  std::optional<Info> Get(const void* addr, size_t size);

  // Positions the file at the entry of the page holding `addr`.
  core::StatusCode Seek(uintptr_t addr);
  // Reads the next entry.
  core::StatusCode ReadOne(uint64_t* entry);
  // Reads the next `n` (at most kPageEntriesPerRead) entries into the buffer.
  core::StatusCode ReadMany(int n);
  const uint64_t* buffer() const { return buf_; }

 private:
  size_t page_size_;
  uint64_t buf_[kPageEntriesPerRead];
  int fd_;
};

class PageFlags {
 public:
  // Opens "/proc/self/pageflags".
  PageFlags();
  // Opens `path`, logging when it cannot.
  explicit PageFlags(const char* path);
  ~PageFlags();
  PageFlags(const PageFlags&) = delete;
  PageFlags& operator=(const PageFlags&) = delete;

  // The stale bytes of [addr, addr + size); no value without a file, after a failed read or on
  // flags that contradict each other.
  std::optional<size_t> Get(const void* addr, size_t size);

  core::StatusCode Seek(uintptr_t addr);
  core::StatusCode ReadOne(uint64_t* entry);
  core::StatusCode ReadMany(int n);

 private:
  PageFlags(const char* path, bool log_failure);
  // The entry standing for the page holding `addr` (the head's for a page of a transparent huge
  // page) and whether the page lies in one.
  core::StatusCode MaybeReadOne(uintptr_t addr, uint64_t* entry, bool* in_hugepage);

  size_t page_size_;
  size_t pages_per_hugepage_;
  uint64_t buf_[kPageEntriesPerRead];
  uint64_t last_head_read_;
  int fd_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_PAGE_RESIDENCY_H_
