// Which last-level (L3) cache each CPU shares, read from the kernel's per-CPU cache directories
// ("<root>/cpu<N>/cache/index3/shared_cpu_list"). CPUs 0 to kMaxCpus - 1 are mapped; the CPUs
// that list the same first CPU share one L3 cache, numbered in order of that first CPU.
//
// Uses only the allocator's signal-safe file wrappers: no allocation, no lock. A machine without
// the cache directories, or whose files cannot be opened, read or parsed (an empty list, a list
// whose first CPU lies above the CPU), has no L3 information (0 L3 caches): the map never ends
// the process. Not thread-safe with SetSysfsCpuRootForTesting.
#ifndef PCMALLOC_INTERNAL_CACHE_TOPOLOGY_H_
#define PCMALLOC_INTERNAL_CACHE_TOPOLOGY_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pcmalloc {
namespace pcmalloc_internal {

inline constexpr size_t kMaxCpus = 1024;

// Fills `l3_cache_index` (kMaxCpus entries, 0 for CPUs not found) with each CPU's L3 cache number
// and returns the number of L3 caches. `cpus_found`, when given, receives the number of CPUs
// mapped (the CPUs from 0 up to the first without a cache directory); 0 when there is no L3
// information.
int BuildCpuToL3CacheMap(uint8_t l3_cache_index[kMaxCpus], int* cpus_found = nullptr);

// The first CPU of a CPU list ("0-3,8-11\n" gives 0); -1 for a text that does not start with a
// number or whose first CPU is kMaxCpus or more.
int BuildCpuToL3CacheMap_FindFirstNumberInBuf(std::string_view current);

// Where the per-CPU directories are looked for ("/sys/devices/system/cpu"); tests point it at a
// tree of their own.
void SetSysfsCpuRootForTesting(const char* root);

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

// A test program that defines this function gives the allocator a fixture tree from its first
// allocation on (the root returned, unless null), before SetSysfsCpuRootForTesting could run. It
// must not allocate.
extern "C" const char* PCMallocSysfsCpuRootForTesting() __attribute__((weak));

#endif  // PCMALLOC_INTERNAL_CACHE_TOPOLOGY_H_
