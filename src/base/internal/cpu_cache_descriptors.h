// The table of the one-byte cache and TLB descriptors of CPUID leaf 2.
#ifndef BASE_INTERNAL_CPU_CACHE_DESCRIPTORS_H_
#define BASE_INTERNAL_CPU_CACHE_DESCRIPTORS_H_

#include <cstdint>

namespace base_internal {

// What a descriptor describes. kL1DataAppend is a first-level data cache whose text is appended
// to, not put in place of, the text so far.
enum class CacheTarget : uint8_t {
  kNone,
  kL1Instruction,
  kL1Data,
  kL1DataAppend,
  kL2,
  kL3,
  kInstructionTlb,
  kDataTlb,
};

struct CacheDescriptor {
  uint8_t byte;
  CacheTarget target;
  const char* text;
  int size_kb;  // caches other than instruction caches; 0 otherwise
  int line;
  int assoc;
};

// The row for `byte`, or nullptr when the byte is not a known descriptor.
const CacheDescriptor* FindCacheDescriptor(uint8_t byte);

}  // namespace base_internal

#endif  // BASE_INTERNAL_CPU_CACHE_DESCRIPTORS_H_
