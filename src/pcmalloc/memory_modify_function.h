// A change to the memory of an address range, such as giving its physical pages back to the
// system: a function of the range's start and length in bytes that tells whether it succeeded.
#ifndef PCMALLOC_MEMORY_MODIFY_FUNCTION_H_
#define PCMALLOC_MEMORY_MODIFY_FUNCTION_H_

#include <cstddef>

namespace pcmalloc {
namespace pcmalloc_internal {

class MemoryModifyFunction {
 public:
  using Function = bool (*)(void* start, size_t length);

  constexpr explicit MemoryModifyFunction(Function fn) : fn_(fn) {}

  [[nodiscard]] bool operator()(void* start, size_t length) const { return fn_(start, length); }

 private:
  Function fn_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_MEMORY_MODIFY_FUNCTION_H_
