/*
 * Sums the resident, swapped or stale bytes of an address range from kernel files that hold one
 * 64-bit entry per system page. Both readers round the range out to whole pages, read the first
 * entry, the middle ones in batches and then the last, and count only the part of the edge pages
 * that lies inside the range. Middle entries are read in sequence from the descriptor's own
 * offset, so nothing may move it between batches. A failed read yields no value instead of a
 * partial sum.
 */
#include "pcmalloc/page_residency.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/internal/raw_logging.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

constexpr uint64_t kPagemapPresentBit = uint64_t{1} << 63;
constexpr uint64_t kPagemapSwappedBit = uint64_t{1} << 62;
constexpr uint64_t kPageFlagHead = uint64_t{1} << 15;
constexpr uint64_t kPageFlagTail = uint64_t{1} << 16;
constexpr uint64_t kPageFlagThp = uint64_t{1} << 22;
constexpr uint64_t kPageFlagStale = uint64_t{1} << 44;
constexpr uintptr_t kResidencyHugePageBytes = uintptr_t{2} << 20;
// Marks that no head page has been read yet; it is only compared as a whole, never tested for
// flags.
constexpr uint64_t kNoHeadRead = ~uint64_t{0};

// The kernel's page size, which is what the files are indexed by, not the allocator's kPageSize.
size_t ResidencySystemPageSize() { return static_cast<size_t>(getpagesize()); }

int OpenPageFile(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

core::StatusCode SeekPageEntry(int fd, uintptr_t addr, size_t page_size) {
  // With 4 KiB pages, address 0x5000 is page 5, whose entry starts at byte 40.
  const off_t offset = static_cast<off_t>((addr / page_size) * sizeof(uint64_t));
  if (lseek(fd, offset, SEEK_SET) != offset) return core::StatusCode::kUnavailable;
  return core::StatusCode::kOk;
}

// Reads exactly `n` entries; anything less is a failure.
core::StatusCode ReadPageEntries(int fd, uint64_t* out, size_t n) {
  char* dst = reinterpret_cast<char*>(out);
  size_t want = n * sizeof(uint64_t);
  while (want > 0) {
    const ssize_t got = read(fd, dst, want);
    // An interrupted read is repeated and a short one continued. End of file counts as failure,
    // and `out` may then be partly filled.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return core::StatusCode::kUnavailable;
    dst += got;
    want -= static_cast<size_t>(got);
  }
  return core::StatusCode::kOk;
}

}  // namespace

Residency::Residency() : Residency("/proc/self/pagemap") {}

Residency::Residency(const char* path)
    : page_size_(ResidencySystemPageSize()), buf_{}, fd_(OpenPageFile(path)) {}

Residency::~Residency() {
  if (fd_ >= 0) close(fd_);
}

core::StatusCode Residency::Seek(uintptr_t addr) { return SeekPageEntry(fd_, addr, page_size_); }

core::StatusCode Residency::ReadOne(uint64_t* entry) { return ReadPageEntries(fd_, entry, 1); }

core::StatusCode Residency::ReadMany(int n) {
  // The bound keeps the read within buf_.
  if (n < 0 || n > kPageEntriesPerRead) return core::StatusCode::kUnavailable;
  return ReadPageEntries(fd_, buf_, static_cast<size_t>(n));
}

std::optional<Residency::Info> Residency::Get(const void* addr, size_t size) {
  if (fd_ < 0) return std::nullopt;
  Info info;
  if (size == 0) return info;
  const uintptr_t start = reinterpret_cast<uintptr_t>(addr);
  const uintptr_t first_page = start & ~(page_size_ - 1);
  // Rounding by mask needs a power-of-two page size. With 4 KiB pages, 0x1000 bytes at 0x1800 give
  // first_page 0x1000, end 0x3000 and two pages, each counted for 0x800 bytes.
  const uintptr_t end = (start + size + page_size_ - 1) & ~(page_size_ - 1);
  const size_t pages = (end - first_page) / page_size_;
  const auto add = [&info](uint64_t entry, size_t bytes) {
    if (entry & kPagemapPresentBit) info.bytes_resident += bytes;
    if (entry & kPagemapSwappedBit) info.bytes_swapped += bytes;
  };

  uint64_t entry;
  if (Seek(first_page) != core::StatusCode::kOk) return std::nullopt;
  if (ReadOne(&entry) != core::StatusCode::kOk) return std::nullopt;
  if (pages == 1) {
    add(entry, size);
    return info;
  }
  add(entry, page_size_ - (start - first_page));
  // No seek is needed, as each read moves the file on. 1300 middle pages are read as 512, 512 and
  // 276.
  for (size_t left = pages - 2; left > 0;) {
    const int n = static_cast<int>(std::min<size_t>(left, kPageEntriesPerRead));
    if (ReadMany(n) != core::StatusCode::kOk) return std::nullopt;
    for (int i = 0; i < n; ++i) add(buf_[i], page_size_);
    left -= static_cast<size_t>(n);
  }
  if (ReadOne(&entry) != core::StatusCode::kOk) return std::nullopt;
  add(entry, page_size_ - (end - (start + size)));
  return info;
}

// The kernel file is missing on most kernels: its absence is not worth a line.
PageFlags::PageFlags() : PageFlags("/proc/self/pageflags", false) {}

PageFlags::PageFlags(const char* path) : PageFlags(path, true) {}

PageFlags::PageFlags(const char* path, bool log_failure)
    : page_size_(ResidencySystemPageSize()),
      pages_per_hugepage_(page_size_ <= kResidencyHugePageBytes ? kResidencyHugePageBytes / page_size_
                                                                : 0),
      buf_{},
      last_head_read_(kNoHeadRead),
      fd_(OpenPageFile(path)) {
  // fd_ is the last member initialised, so errno still comes from the failed open.
  if (fd_ < 0 && log_failure) RAW_LOG(ERROR, "Could not open %s: %d", path, errno);
}

PageFlags::~PageFlags() {
  if (fd_ >= 0) close(fd_);
}

core::StatusCode PageFlags::Seek(uintptr_t addr) { return SeekPageEntry(fd_, addr, page_size_); }

core::StatusCode PageFlags::ReadOne(uint64_t* entry) { return ReadPageEntries(fd_, entry, 1); }

core::StatusCode PageFlags::ReadMany(int n) {
  if (n < 0 || n > kPageEntriesPerRead) return core::StatusCode::kUnavailable;
  return ReadPageEntries(fd_, buf_, static_cast<size_t>(n));
}

// For a tail page the entry comes from the head, found by rounding down to 2 MiB. The file then
// stands just after the head's entry, not after that of `addr`, so a caller reading on must seek
// first.
core::StatusCode PageFlags::MaybeReadOne(uintptr_t addr, uint64_t* entry, bool* in_hugepage) {
  uint64_t value;
  if (Seek(addr) != core::StatusCode::kOk || ReadOne(&value) != core::StatusCode::kOk) {
    return core::StatusCode::kUnavailable;
  }
  if ((value & (kPageFlagHead | kPageFlagTail)) != 0 && (value & kPageFlagThp) == 0) {
    RAW_LOG(WARNING, "PageFlags asked for information on non-THP hugepage??");
    return core::StatusCode::kFailedPrecondition;
  }
  if (value & kPageFlagTail) {
    if (Seek(addr & ~(kResidencyHugePageBytes - 1)) != core::StatusCode::kOk ||
        ReadOne(&value) != core::StatusCode::kOk) {
      return core::StatusCode::kUnavailable;
    }
    if (value & kPageFlagTail) {
      RAW_LOG(WARNING, "Somehow still at tail page even after seeking?");
      return core::StatusCode::kFailedPrecondition;
    }
    *entry = value;
    *in_hugepage = true;
    return core::StatusCode::kOk;
  }
  *entry = value;
  *in_hugepage = (value & kPageFlagHead) != 0;
  return core::StatusCode::kOk;
}

std::optional<size_t> PageFlags::Get(const void* addr, size_t size) {
  if (fd_ < 0) return std::nullopt;
  // A head remembered from an earlier range must not decide tails in this one.
  last_head_read_ = kNoHeadRead;
  if (size == 0) return size_t{0};
  const uintptr_t start = reinterpret_cast<uintptr_t>(addr);
  const uintptr_t first_page = start & ~(page_size_ - 1);
  const uintptr_t end = (start + size + page_size_ - 1) & ~(page_size_ - 1);
  size_t pages = (end - first_page) / page_size_;

  uint64_t entry;
  bool in_hugepage;
  if (MaybeReadOne(first_page, &entry, &in_hugepage) != core::StatusCode::kOk) return std::nullopt;
  const bool first_stale = (entry & kPageFlagStale) != 0;
  if (pages == 1) return first_stale ? size : 0;

  size_t stale = 0;
  if (in_hugepage) {
    const size_t index = (first_page % kResidencyHugePageBytes) / page_size_;
    const size_t left = pages_per_hugepage_ - index;
    // Starting 5 pages into a huge page of 512 leaves 507. A range of up to 507 pages lies wholly
    // inside it, and the head's flag answers for all of it.
    if (left >= pages) return first_stale ? size : 0;
    const uintptr_t next_hugepage = (first_page & ~(kResidencyHugePageBytes - 1)) + kResidencyHugePageBytes;
    if (Seek(next_hugepage) != core::StatusCode::kOk) return std::nullopt;
    // The first page counts from `start` on, the other left - 1 pages in full.
    if (first_stale) stale += (page_size_ - (start - first_page)) + (left - 1) * page_size_;
    pages -= left;
  } else {
    if (first_stale) stale += page_size_ - (start - first_page);
    pages -= 1;
  }

  if (pages >= 2) {
    size_t index = 0;
    // Leaves out the last page, which may be cut short and is handled after the loop.
    for (size_t left = pages - 1; left > 0;) {
      const int n = static_cast<int>(std::min<size_t>(left, kPageEntriesPerRead));
      if (ReadMany(n) != core::StatusCode::kOk) return std::nullopt;
      for (int i = 0; i < n; ++i, ++index) {
        const uint64_t value = buf_[i];
        if (value & kPageFlagTail) {
          // Reading began at a huge page boundary or after a page outside any huge page, so a tail
          // with no head before it means contradictory flags.
          if (last_head_read_ == kNoHeadRead) {
            RAW_LOG(WARNING, "Did not see head page before tail page, page is %d, value is %lx",
                    static_cast<int>(index), static_cast<unsigned long>(value));
            return std::nullopt;
          }
          if (last_head_read_ & kPageFlagStale) stale += page_size_;
          continue;
        }
        // A head page stands for itself as well as for its tails.
        if (value & kPageFlagHead) last_head_read_ = value;
        if (value & kPageFlagStale) stale += page_size_;
      }
      left -= static_cast<size_t>(n);
    }
  }

  // Does its own seek, and finds the head if the last page is a tail.
  if (MaybeReadOne(end - page_size_, &entry, &in_hugepage) != core::StatusCode::kOk) {
    return std::nullopt;
  }
  if (entry & kPageFlagStale) stale += page_size_ - (end - (start + size));
  return stale;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
