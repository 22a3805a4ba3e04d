// The compiled-in lists of size classes that the size map is built from.
#ifndef PCMALLOC_SIZE_CLASS_INFO_H_
#define PCMALLOC_SIZE_CLASS_INFO_H_

#include <cstddef>

#include "core/types/span.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// The largest size served by a size class; larger requests get whole pages.
inline constexpr size_t kMaxSize = 262144;
// Classes per set: the ordinary classes 0..85, and their cold copies 86..171.
inline constexpr size_t kNumBaseClasses = 86;
inline constexpr size_t kNumClasses = 2 * kNumBaseClasses;
inline constexpr size_t kExpandedClassesStart = kNumBaseClasses;
// The largest batch moved between caches.
inline constexpr size_t kMaxObjectsToMove = 128;
// Objects above this size fill a span of their own, or nearly. The caches keep few of them: a
// transfer cache none at first and at most kLargeObjectTransferBytes once the program's swings or
// the periodic resize have grown it (one batch at least, none when one batch is larger), a CPU at
// most kLargeObjectCpuBytes per class (none of a larger object). Freed large blocks then reach the
// page heap, where a request of any size reuses their pages, rather than waiting in their class.
inline constexpr size_t kLargeObjectSize = 32768;
inline constexpr size_t kLargeObjectTransferBytes = 262144;
inline constexpr size_t kLargeObjectCpuBytes = 65536;

// One row of a class list.
struct SizeClassInfo {
  size_t size;          // object size in bytes
  size_t pages;         // allocator pages per span
  size_t num_to_move;   // objects moved per batch
};

// Row 0 of each list is all zeros; the last row is kMaxSize.
extern const core::Span<const SizeClassInfo> kSizeClasses;                  // the default
extern const core::Span<const SizeClassInfo> kLegacySizeClasses;            // with 24, 40, 48, 56
extern const core::Span<const SizeClassInfo> kExperimentalPow2SizeClasses;  // powers of two

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_SIZE_CLASS_INFO_H_
