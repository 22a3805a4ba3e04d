/*
 * Locks the memory behind blocks into RAM, unlocks it, and gives it back in the way that matches
 * how it was obtained. Locking extends a prefix that starts at base_ and has the length locked_,
 * which MUnlock undoes in one call. The newed and string-backed blocks unlock before they free; a
 * mapped block that owns its mapping discards its pages with madvise and then unmaps them. Two
 * flags can split those last steps into chunks, and the outcome of the first decides whether the
 * second is split.
 */
#include "strings/memblock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/base/internal/strerror.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "strings/internal/memblock_system_calls.h"

CORE_FLAG(uint64_t, mmappedmemblock_madvdontneed_pages_per_call, 0,
          "Number of pages to pass to each call of madvise when releasing the memory held by "
          "MMappedMemBlock. Set to 0 to pass the whole region tomadvise in one call (default "
          "behaviour).");
CORE_FLAG(uint64_t, mmappedmemblock_munmap_pages_per_call, 0,
          "Number of pages to pass to each call of munmap when destroying an MMappedMemBlock. Set "
          "to 0 to pass the whole region to munmap in one call (default behaviour).");

namespace strings {
namespace {

// The size GetStats adds for the block's own record.
constexpr size_t kRecordBytes = 48;
// Best-effort locking gives up after this many reductions, or below this many pages per call.
constexpr int kMaxLockReductions = 9;
constexpr size_t kMinLockPages = 10;

size_t SystemPageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Keeps 0 at 0, which MLockGeneral relies on: a chunk size of 0 means no chunking.
size_t RoundUpTo(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

// Moves only the visible window; base_ and size_ stay, so locking and GetStats still cover the
// whole block.
void MemBlock::DiscardPrefix(size_t n) {
  CHECK_LE(n, length());
  data_ += n;
  length_ -= n;
}

// Continues from locked_, so a later call with a larger max_bytes extends the prefix. A failure
// that best effort does not cover unlocks everything, including what earlier calls had locked.
bool MemBlock::MLockGeneral(bool best_effort, size_t chunk_size, int64_t max_bytes) {
  const memblock_internal::SystemCalls& calls = memblock_internal::GetSystemCalls();
  const size_t page = SystemPageSize();
  size_t chunk = RoundUpTo(chunk_size, page);
  const size_t limit = max_bytes <= 0 ? 0 : std::min(static_cast<size_t>(max_bytes), size_);
  int reductions = 0;
  while (limit >= locked_ + page) {
    const size_t left = limit - locked_;
    const size_t len = (chunk != 0 && chunk < left) ? chunk : left;
    const int result = calls.mlock(base_ + locked_, len);
    // Saved at once, because logging may overwrite errno.
    const int error = errno;
    VLOG(1) << "mlock: " << len << ": " << result;
    if (result == 0) {
      locked_ += len;
      continue;
    }
    if (!best_effort || error != ENOMEM) {
      VLOG(1) << "mlock error: " << core::base_internal::StrError(error);
      MUnlock();
      return false;
    }
    // Partial success counts as success here, and the locked part stays recorded for MUnlock.
    if (reductions == kMaxLockReductions || len < kMinLockPages * page) return locked_ > 0;
    // With 4096-byte pages, a refused 409600 bytes (100 pages) becomes 368640 (90 pages). From ten
    // pages up the result is shorter than len even after rounding.
    chunk = RoundUpTo(len / 10 * 9, page);
    ++reductions;
    VLOG(3) << "Reducing mlock amount to " << chunk;
  }
  VLOG(3) << "Mlocked " << locked_;
  return true;
}

void MemBlock::MUnlock() {
  // Lets destructors call this whether or not anything was locked.
  if (locked_ == 0) return;
  const int r = memblock_internal::GetSystemCalls().munlock(base_, locked_);
  const int error = errno;
  VLOG(1) << "munlock: " << locked_ << ": " << r;
  CHECK(r == 0) << " Could not unlock memory " << std::hex << reinterpret_cast<uintptr_t>(base_)
                << " " << std::dec << locked_ << " " << core::base_internal::StrError(error);
  VLOG(3) << "Unlocked memory at " << std::hex << reinterpret_cast<uintptr_t>(base_) << " "
          << std::dec << locked_;
  locked_ = 0;
}

std::pair<uint32_t, size_t> MemBlock::GetStats() const {
  return {~uint32_t{0}, size_ + kRecordBytes};
}

NewedMemBlock::~NewedMemBlock() {
  MUnlock();
  ::operator delete[](const_cast<char*>(base()), size());
}

// The block owns str from here on, and the string must not be changed meanwhile, since the base
// was built on its data pointer and size.
StringDataMemBlock::StringDataMemBlock(std::string* str)
    : MemBlock(str->data(), str->size()), str_(str) {}

StringDataMemBlock::~StringDataMemBlock() {
  MUnlock();
  delete str_;
}

MMappedMemBlock::MMappedMemBlock(void* address, size_t length)
    : MemBlock(static_cast<char*>(address), length), owns_mapping_(true) {
  VLOG(3) << "Created MMappedMemBlock: address=" << std::hex
          << reinterpret_cast<uintptr_t>(address) << std::dec << ", length=" << length;
}

MMappedMemBlock::~MMappedMemBlock() {
  if (!owns_mapping_) return;
  Unmap(ReleasePages());
}

// Returns true only if each call after the probing succeeded. Failures are not fatal, because
// Unmap still gives the memory back.
bool MMappedMemBlock::ReleasePages() {
  const memblock_internal::SystemCalls& calls = memblock_internal::GetSystemCalls();
  char* const start = const_cast<char*>(base());
  const size_t size = this->size();
  const uint64_t pages_per_call = core::GetFlag(FLAGS_mmappedmemblock_madvdontneed_pages_per_call);
  bool complete = true;
  char* last_start = start;
  size_t last_size = size;
  if (pages_per_call != 0) {
    // A huge-page mapping refuses advice on a part of a page: find the mapping's page size by
    // advising the second page with ever larger sizes. The successful probe released that page.
    size_t page_size = SystemPageSize();
    bool probed = false;
    // Nine doublings take 4096 to the 2 MiB of a common huge page; the size must hold two pages of
    // the size tried.
    while (size >= 2 * page_size) {
      if (calls.madvise(start + page_size, page_size, MADV_DONTNEED) == 0) {
        probed = true;
        break;
      }
      page_size *= 2;
    }
    if (probed) {
      if (calls.madvise(start, page_size, MADV_DONTNEED) != 0) {
        PLOG(ERROR) << "madvise(MADV_DONT_NEED)";
        complete = false;
      }
      const size_t chunk_size = pages_per_call * page_size;
      // The first two pages are done. With ten pages and three per call, the loop releases three
      // and three, and the call at the end the last two.
      last_start = start + 2 * page_size;
      last_size = size - 2 * page_size;
      while (last_size > chunk_size) {
        if (calls.madvise(last_start, chunk_size, MADV_DONTNEED) != 0) {
          PLOG(ERROR) << "madvise()";
          complete = false;
        }
        if (calls.sched_yield() != 0) {
          PLOG(ERROR) << "sched_yield()";
          complete = false;
        }
        last_start += chunk_size;
        last_size -= chunk_size;
      }
      if (last_size == 0) return complete;
    }
  }
  if (calls.madvise(last_start, last_size, MADV_DONTNEED) != 0) {
    // Linux gives EINVAL for locked pages, among other causes; it still counts as incomplete but
    // is not logged.
    if (errno != EINVAL) PLOG(ERROR) << "madvise(MADV_DONTNEED)";
    complete = false;
  }
  return complete;
}

void MMappedMemBlock::Unmap(bool release_complete) {
  // Named after the system call so that the fatal checks read as the calls they make.
  const auto munmap = memblock_internal::GetSystemCalls().munmap;
  char* start = const_cast<char*>(base());
  size_t size = this->size();
  const uint64_t pages_per_call = core::GetFlag(FLAGS_mmappedmemblock_munmap_pages_per_call);
  if (release_complete || pages_per_call == 0) {
    CHECK(munmap(start, size) == 0);
    return;
  }
  size_t page_size = SystemPageSize();
  bool probed = false;
  while (size >= 2 * page_size) {
    // A successful probe leaves a hole at the second page, so the first page and the rest must be
    // unmapped separately.
    if (munmap(start + page_size, page_size) == 0) {
      probed = true;
      break;
    }
    // EINVAL is the expected refusal of part of a huge page; another error is fatal.
    CHECK(errno == EINVAL);
    page_size *= 2;
  }
  if (probed) {
    CHECK(munmap(start, page_size) == 0);
    const size_t chunk_size = pages_per_call * page_size;
    start += 2 * page_size;
    size -= 2 * page_size;
    while (size > chunk_size) {
      CHECK(munmap(start, chunk_size) == 0);
      start += chunk_size;
      size -= chunk_size;
    }
    if (size == 0) return;
  }
  // Takes the last chunk, or the whole region when no probe succeeded.
  CHECK(munmap(start, size) == 0);
}

}  // namespace strings
