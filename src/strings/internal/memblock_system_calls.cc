/*
 * Keeps the one process-wide table through which memory blocks reach the kernel, and swaps it by
 * value so that a caller can put the old one back.
 */
#include "strings/internal/memblock_system_calls.h"

#include <sched.h>
#include <sys/mman.h>

namespace strings {
namespace memblock_internal {
namespace {

SystemCalls& Table() {
  static SystemCalls table = {&::mlock, &::munlock, &::madvise, &::munmap, &::sched_yield};
  return table;
}

}  // namespace

// The reference sees later replacements too, since SetSystemCalls assigns into the same object.
const SystemCalls& GetSystemCalls() { return Table(); }

SystemCalls SetSystemCalls(const SystemCalls& calls) {
  const SystemCalls previous = Table();
  Table() = calls;
  return previous;
}

}  // namespace memblock_internal
}  // namespace strings
