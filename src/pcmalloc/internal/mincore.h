// How much of an address range is resident in memory, asked of the kernel with mincore(2).
#ifndef PCMALLOC_INTERNAL_MINCORE_H_
#define PCMALLOC_INTERNAL_MINCORE_H_

#include <cstddef>

namespace pcmalloc {
namespace pcmalloc_internal {

// The system call, replaceable for tests.
class MInCoreInterface {
 public:
  virtual ~MInCoreInterface() = default;
  virtual int mincore(void* addr, size_t length, unsigned char* result) = 0;
};

class MInCore {
 public:
  // Bytes of [addr, addr + size) that are resident; 0 on any error.
  static size_t residence(void* addr, size_t size);

  // The same, asking `mincore`.
  static size_t residence_impl(void* addr, size_t size, MInCoreInterface* mincore);
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_MINCORE_H_
