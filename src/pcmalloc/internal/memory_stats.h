// The process's memory totals from /proc/self/statm, read without allocating.
#ifndef PCMALLOC_INTERNAL_MEMORY_STATS_H_
#define PCMALLOC_INTERNAL_MEMORY_STATS_H_

#include <cstdint>

namespace pcmalloc {
namespace pcmalloc_internal {

// Byte counts.
struct MemoryStats {
  int64_t vss;     // virtual size
  int64_t rss;     // resident size
  int64_t shared;
  int64_t code;
  int64_t data;    // data and stack
};

// False when the file cannot be read or does not hold seven numbers.
bool GetMemoryStats(MemoryStats* stats);

// The same from a file in statm's form at `path` (for tests).
bool ReadMemoryStats(const char* path, MemoryStats* stats);

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_MEMORY_STATS_H_
