#include "pcmalloc/system_alloc.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "core/base/internal/spinlock.h"
#include "core/strings/str_format.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/internal/util.h"
#include "pcmalloc/parameters.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

// Guards the factory, the region manager and the regions.
constinit core::base_internal::SpinLock system_alloc_lock;

AddressRegionFactory* region_factory = nullptr;

// The current region of each tag, from which small requests are carved.
class RegionManager {
 public:
  AddressRegion*& slot(MemoryTag tag) {
    switch (tag) {
      case MemoryTag::kNormal:
        return normal_region_;
      case MemoryTag::kCold:
        return cold_region_;
      default:
        return sampled_region_;
    }
  }
  void Clear() { normal_region_ = sampled_region_ = cold_region_ = nullptr; }

 private:
  AddressRegion* normal_region_ = nullptr;
  AddressRegion* sampled_region_ = nullptr;
  AddressRegion* cold_region_ = nullptr;
};

RegionManager* region_manager = nullptr;
alignas(RegionManager) unsigned char region_manager_space[sizeof(RegionManager)];
alignas(MmapRegionFactory) unsigned char mmap_space[sizeof(MmapRegionFactory)];
size_t preferred_alignment = 0;
constinit std::atomic<int> system_release_errors{0};

AddressRegionFactory::UsageHint HintForTag(MemoryTag tag) {
  switch (tag) {
    case MemoryTag::kNormal:
      return AddressRegionFactory::UsageHint::kNormal;
    case MemoryTag::kCold:
      return AddressRegionFactory::UsageHint::kInfrequentAccess;
    default:
      return AddressRegionFactory::UsageHint::kInfrequentAllocation;
  }
}

// Rounds `x` up to a multiple of `align` (a power of two); false on overflow.
bool RoundUpChecked(size_t x, size_t align, size_t* out) {
  size_t sum;
  if (__builtin_add_overflow(x, align - 1, &sum)) return false;
  *out = sum & ~(align - 1);
  return true;
}

class MmapRegion final : public AddressRegion {
 public:
  MmapRegion(uintptr_t start, size_t size, AddressRegionFactory::UsageHint hint)
      : start_(start), free_size_(size), hint_(hint) {}

  // Memory is taken from the top of the region downwards.
  std::pair<void*, size_t> Alloc(size_t request_size, size_t alignment) override {
    size_t size;
    if (!RoundUpChecked(request_size, kMinSystemAlloc, &size)) return {nullptr, 0};
    const uintptr_t end = start_ + free_size_;
    if (end < size) return {nullptr, 0};
    const size_t align = alignment > preferred_alignment ? alignment : preferred_alignment;
    const uintptr_t candidate = (end - size) & ~(uintptr_t{align} - 1);
    if (candidate < start_) return {nullptr, 0};
    const size_t actual = end - candidate;
    void* result = reinterpret_cast<void*>(candidate);
    if (mprotect(result, actual, PROT_READ | PROT_WRITE) != 0) {
      Log(kMessageWithStack, __FILE__, __LINE__, "mprotect() region failed", result, actual,
          ErrorItem(errno));
      return {nullptr, 0};
    }
    if (hint_ != AddressRegionFactory::UsageHint::kNormal) {
      madvise(result, actual, MADV_NOHUGEPAGE);
    }
    free_size_ -= actual;
    return {result, actual};
  }

  // Unmaps the part never handed out (below what Alloc took from the top); the region is spent
  // afterwards. Returns the bytes given back.
  size_t ReleaseUnused() {
    if (free_size_ == 0) return 0;
    if (munmap(reinterpret_cast<void*>(start_), free_size_) != 0) return 0;
    const size_t released = free_size_;
    free_size_ = 0;
    return released;
  }

 private:
  const uintptr_t start_;
  size_t free_size_;
  const AddressRegionFactory::UsageHint hint_;
};

// Under system_alloc_lock.
void InitSystemAllocatorIfNecessary() {
  if (region_factory != nullptr) return;
  const size_t page = GetPageSize();
  preferred_alignment = page > kMinSystemAlloc ? page : kMinSystemAlloc;
  region_manager = new (region_manager_space) RegionManager();
  region_factory = new (mmap_space) MmapRegionFactory();
}

// Formats into `buffer` by snprintf's rules, but with a decimal point whatever the locale (the
// JVM sets the process's from the environment), as the rest of the statistics; the length it
// reports, 0 for an empty buffer or an error.
template <typename... Args>
size_t FormatStats(core::Span<char> buffer, const core::FormatSpec<Args...>& format,
                   const Args&... args) {
  if (buffer.empty()) return 0;
  buffer[0] = '\0';
  const int r = core::SnprintF(buffer.data(), buffer.size(), format, args...);
  return r < 0 ? 0 : static_cast<size_t>(r);
}

bool ReleasePages(void* start, size_t length) {
  int ret;
  do {
    ret = madvise(start, length, MADV_REMOVE);
  } while (ret == -1 && errno == EAGAIN);
  if (ret == 0) return true;
  if (Parameters::madvise_free()) {
    do {
      ret = madvise(start, length, MADV_FREE);
    } while (ret == -1 && errno == EAGAIN);
  }
  do {
    ret = madvise(start, length, MADV_DONTNEED);
  } while (ret == -1 && errno == EAGAIN);
  return ret == 0;
}

}  // namespace

AddressRegion* MmapRegionFactory::Create(void* start, size_t size, UsageHint hint) {
  void* storage = MallocInternal(sizeof(MmapRegion));
  if (storage == nullptr) return nullptr;
  bytes_reserved_.fetch_add(size, std::memory_order_relaxed);
  return new (storage) MmapRegion(reinterpret_cast<uintptr_t>(start), size, hint);
}

void MmapRegionFactory::Unreserved(size_t bytes) {
  bytes_reserved_.fetch_sub(bytes, std::memory_order_relaxed);
}

size_t MmapRegionFactory::GetStats(core::Span<char> buffer) {
  const size_t total = bytes_reserved_.load(std::memory_order_relaxed);
  return FormatStats(buffer, "MmapSysAllocator: %zu bytes (%.1f MiB) reserved\n", total,
                     static_cast<double>(total) / (1 << 20));
}

size_t MmapRegionFactory::GetStatsInPbtxt(core::Span<char> buffer) {
  return FormatStats(buffer, " mmap_sys_allocator: %lld\n",
                     static_cast<long long>(bytes_reserved_.load(std::memory_order_relaxed)));
}

AddressRegionFactory* GetRegionFactory() {
  core::base_internal::SpinLockHolder l(&system_alloc_lock);
  InitSystemAllocatorIfNecessary();
  return region_factory;
}

void SetRegionFactory(AddressRegionFactory* factory) {
  core::base_internal::SpinLockHolder l(&system_alloc_lock);
  InitSystemAllocatorIfNecessary();
  region_manager->Clear();
  region_factory = factory;
}

core::base_internal::SpinLock& SystemAllocLockForFork() { return system_alloc_lock; }

size_t RegionSizeUnderLimit() {
  // The program shares a limited address space with the allocator, and may size itself from the
  // limit after the allocator's first regions (a JVM reserves its heap and class space so): a
  // region takes at most a 64th of the limit, in powers of two from 2 MiB.
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMinMmapAlloc;
  size_t size = kMinMmapAlloc;
  while (size > kMinSystemAlloc && size > limit.rlim_cur / 64) size /= 2;
  return size;
}

size_t ReleaseUnusedRegionSpace() {
  core::base_internal::SpinLockHolder l(&system_alloc_lock);
  auto* built_in = reinterpret_cast<MmapRegionFactory*>(mmap_space);
  // The current regions come from the current factory (a new factory starts without any): only
  // the built-in one's are known to be MmapRegions.
  if (region_factory == nullptr || region_factory != built_in) return 0;
  size_t released = 0;
  for (MemoryTag tag : {MemoryTag::kNormal, MemoryTag::kSampled, MemoryTag::kCold}) {
    AddressRegion* region = region_manager->slot(tag);
    if (region != nullptr) released += static_cast<MmapRegion*>(region)->ReleaseUnused();
  }
  built_in->Unreserved(released);
  return released;
}

std::pair<void*, size_t> SystemAlloc(size_t bytes, size_t alignment, MemoryTag tag) {
  const size_t page = GetPageSize();
  if (alignment < page) alignment = page;
  size_t unused;
  if (__builtin_add_overflow(bytes, alignment, &unused)) return {nullptr, 0};

  core::base_internal::SpinLockHolder l(&system_alloc_lock);
  InitSystemAllocatorIfNecessary();
  if (bytes > kTagWindowBytes || alignment > kTagWindowBytes) return {nullptr, 0};

  if (bytes > kMinMmapAlloc || alignment > kMinMmapAlloc) {
    // A region of its own, not kept for later requests.
    size_t size;
    if (!RoundUpChecked(bytes, kMinSystemAlloc, &size)) return {nullptr, 0};
    if (alignment < preferred_alignment) alignment = preferred_alignment;
    void* ptr = MmapAligned(size, alignment, tag);
    if (ptr == nullptr) return {nullptr, 0};
    AddressRegion* region = region_factory->Create(ptr, size, HintForTag(tag));
    if (region == nullptr) {
      munmap(ptr, size);
      return {nullptr, 0};
    }
    return region->Alloc(size, alignment);
  }

  AddressRegion*& slot = region_manager->slot(tag);
  if (slot != nullptr) {
    std::pair<void*, size_t> result = slot->Alloc(bytes, alignment);
    if (result.first != nullptr) return result;
  }
  // Under a limit on the address space (RLIMIT_AS) a whole region may not be had: then halves of
  // it, down to the smallest that still holds the request.
  size_t least;
  if (!RoundUpChecked(bytes, kMinSystemAlloc, &least)) return {nullptr, 0};
  if (least < alignment) least = alignment;
  size_t region_size = RegionSizeUnderLimit();
  while (region_size < least) region_size *= 2;
  void* ptr;
  for (;;) {
    const bool last_try = region_size / 2 < least;
    ptr = MmapReservation(region_size, region_size, tag, /*report_no_memory=*/last_try);
    if (ptr != nullptr || last_try || errno != ENOMEM) break;
    region_size /= 2;
  }
  if (ptr == nullptr) return {nullptr, 0};
  // The old region is abandoned with whatever it had left.
  slot = region_factory->Create(ptr, region_size, HintForTag(tag));
  if (slot == nullptr) {
    munmap(ptr, region_size);
    return {nullptr, 0};
  }
  return slot->Alloc(bytes, alignment);
}

uintptr_t RandomMmapHint(size_t size, size_t alignment, MemoryTag tag) {
  // Seeded from where the kernel puts a fresh mapping.
  static uintptr_t rnd = [] {
    void* probe = mmap(nullptr, kPageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) {
      Crash(kCrashPlain, __FILE__, __LINE__, "Initial mmap() reservation failed (size)",
            kPageSize);
    }
    munmap(probe, kPageSize);
    return reinterpret_cast<uintptr_t>(probe);
  }();
  const size_t larger = size > alignment ? size : alignment;
  const int shift = larger <= 1 ? 0 : 64 - __builtin_clzll(larger - 1);
  const uintptr_t low_mask = (uintptr_t{1} << shift) - 1;
  uintptr_t hint;
  do {
    rnd = (rnd * 0x5DEECE66D + 0xB) & ((uintptr_t{1} << 48) - 1);
    hint = (rnd & uintptr_t{0x33FFFFFFFFFF} & ~low_mask) |
           (static_cast<uintptr_t>(tag) << kTagShift);
  } while (hint < kLowestHint);
  return hint;
}

void* MmapAligned(size_t size, size_t alignment, MemoryTag tag) {
  return MmapReservation(size, alignment, tag, /*report_no_memory=*/true);
}

void* MmapReservation(size_t size, size_t alignment, MemoryTag tag, bool report_no_memory) {
  static uintptr_t next_sampled_addr = 0;
  static uintptr_t next_normal_addr = 0;
  static uintptr_t next_cold_addr = 0;
  uintptr_t& next_addr = tag == MemoryTag::kSampled ? next_sampled_addr
                         : tag == MemoryTag::kCold  ? next_cold_addr
                                                    : next_normal_addr;
  const uintptr_t tag_bits = static_cast<uintptr_t>(tag) << kTagShift;
  if (next_addr == 0 || (next_addr & (alignment - 1)) != 0 ||
      (next_addr & kTagMask) != tag_bits || ((next_addr + size - 1) & kTagMask) != tag_bits) {
    next_addr = RandomMmapHint(size, alignment, tag);
  }
  void* hint = nullptr;
  for (int i = 0; i < 1000; ++i) {
    hint = reinterpret_cast<void*>(next_addr);
    // The process's own mmap, so that its hooks see the reservation.
    void* result = mmap(hint, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (result == hint) {
      next_addr += size;
      if (next_addr > (uintptr_t{1} << kAddressBits)) {
        Crash(kCrashPlain, __FILE__, __LINE__,
              "kAddressBits == std::numeric_limits<uintptr_t>::digits || next_addr <= "
              "uintptr_t{1} << kAddressBits");
      }
      return result;
    }
    if (result == MAP_FAILED) {
      if (report_no_memory || errno != ENOMEM) {
        const int error = errno;
        Log(kMessageWithStack, __FILE__, __LINE__, "mmap() reservation failed (hint, size, error)",
            hint, size, ErrorItem(error));
        errno = error;
      }
      return nullptr;
    }
    if (munmap(result, size) != 0) {
      Log(kMessageWithStack, __FILE__, __LINE__, "munmap() failed");
    }
    next_addr = RandomMmapHint(size, alignment, tag);
  }
  Log(kMessageWithStack, __FILE__, __LINE__,
      "MmapAligned() failed - unable to allocate with tag (hint, size, alignment) - is something "
      "limiting address placement?",
      hint, size, alignment);
  return nullptr;
}

bool SystemRelease(void* start, size_t length) {
  const int saved_errno = errno;
  const size_t page = GetPageSize();
  const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(start) + length) & ~(page - 1);
  bool released = false;
  if (first < last) {
    void* ptr = reinterpret_cast<void*>(first);
    const size_t len = last - first;
    released = ReleasePages(ptr, len);
    if (!released) {
      int ret;
      do {
        ret = munlock(ptr, len);
      } while (ret == -1 && errno == EAGAIN);
      if (ret == 0) released = ReleasePages(ptr, len);
      if (!released) system_release_errors.fetch_add(1, std::memory_order_relaxed);
    }
  }
  errno = saved_errno;
  return released;
}

int SystemReleaseErrors() { return system_release_errors.load(std::memory_order_relaxed); }

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

extern "C" size_t MallocExtension_Internal_ReleaseUnusedAddressSpace() {
  return pcmalloc::pcmalloc_internal::ReleaseUnusedRegionSpace();
}
