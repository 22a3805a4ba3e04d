// The allocator front end's extension interface, as the core library sees it.
//
// A thread that has waited long enough in its per-thread semaphore is declared idle, which lets
// the allocator release the memory it caches for that thread; it is declared busy again when the
// wait ends. The functions are defined by the allocator front end (src/pcmalloc), which the core
// library does not link: the declarations are weak, so in a program without the front end their
// addresses are null and the core library's calls (through the Call* helpers) do nothing.
// Thread-safe; the thread-state calls allocate nothing.
#ifndef CORE_BASE_INTERNAL_MALLOC_EXTENSION_H_
#define CORE_BASE_INTERNAL_MALLOC_EXTENSION_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pcmalloc {

class AddressRegionFactory;

class MallocExtension {
 public:
  // One numeric property.
  struct Property {
    size_t value;
  };

  // The allocator's memory limit: `limit` bytes (the maximum value: none); above a soft limit the
  // allocator warns once, above a hard one that releasing cannot meet the process ends.
  struct MemoryLimit {
    size_t limit = SIZE_MAX;
    bool hard = false;
  };

  // Whether an address lies in memory the allocator handed out.
  enum class Ownership {
    kOwnershipUnknown = 0,
    kOwnedByAllocator = 1,
    kNotOwnedByAllocator = 2,
  };

  // Where memory-file-backed allocation would map its memory; empty when nothing provides it.
  struct MemfsMallocConfig {
    std::optional<std::string> path;
    bool ignore_mmap_fail = false;
    bool map_private = false;
  };

  // Every numeric property with its current value.
  __attribute__((weak)) static std::map<std::string, Property> GetProperties();
  // Returns at least `bytes` of free memory to the system, carrying what a release gave beyond a
  // request over to the next requests.
  __attribute__((weak)) static void ReleaseMemoryToSystem(size_t bytes);
  // Empties the per-CPU cache of `cpu`; the bytes released (0 without per-CPU caches).
  __attribute__((weak)) static size_t ReleaseCpuMemory(int cpu);
  __attribute__((weak)) static MemoryLimit GetMemoryLimit();
  __attribute__((weak)) static void SetMemoryLimit(const MemoryLimit& limit);
  __attribute__((weak)) static Ownership GetOwnership(const void* p);
  // The source of address space; a replacement must stay alive for the rest of the process.
  __attribute__((weak)) static AddressRegionFactory* GetRegionFactory();
  __attribute__((weak)) static void SetRegionFactory(AddressRegionFactory* factory);
  __attribute__((weak)) static bool PerCpuCachesActive();
  __attribute__((weak)) static int32_t GetMaxPerCpuCacheSize();
  __attribute__((weak)) static int64_t GetMaxTotalThreadCacheBytes();
  __attribute__((weak)) static size_t GetBackgroundReleaseRate();
  __attribute__((weak)) static int64_t GetProfileSamplingRate();
  __attribute__((weak)) static int64_t GetGuardedSamplingRate();
  __attribute__((weak)) static bool GetImprovedGuardedSampling();
  // Lets guarded allocations through and registers their fault report (once per process).
  __attribute__((weak)) static void ActivateGuardedSampling();
  __attribute__((weak)) static MemfsMallocConfig GetMemfsMallocConfig();

  // The calling thread is idle: its cached memory may be released.
  __attribute__((weak)) static void MarkThreadIdle();
  // The calling thread is running again after having been idle.
  __attribute__((weak)) static void MarkThreadBusy();
  // The allocator's numeric property `name`, when it has one.
  __attribute__((weak)) static std::optional<size_t> GetNumericProperty(std::string_view name);
  // A human-readable statistics text of the allocator serving the process.
  __attribute__((weak)) static std::string GetStats();
  // Whether the allocator wants a background thread to run ProcessBackgroundActions.
  __attribute__((weak)) static bool NeedsProcessBackgroundActions();
  // The allocator's background work (releasing memory); never returns when it has any.
  __attribute__((weak)) static void ProcessBackgroundActions();
};

}  // namespace pcmalloc

namespace core {
namespace base_internal {

// MarkThreadIdle / MarkThreadBusy when the allocator front end is linked; else nothing.
inline void CallMarkThreadIdle() {
  if (&pcmalloc::MallocExtension::MarkThreadIdle != nullptr) {
    pcmalloc::MallocExtension::MarkThreadIdle();
  }
}
inline void CallMarkThreadBusy() {
  if (&pcmalloc::MallocExtension::MarkThreadBusy != nullptr) {
    pcmalloc::MallocExtension::MarkThreadBusy();
  }
}

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_MALLOC_EXTENSION_H_
