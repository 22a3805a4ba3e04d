#include "base/signal_stack.h"

#include <unistd.h>

#include <atomic>

namespace {
constexpr size_t kAlternateStackBytes = 64 * 1024;
std::atomic<bool> use_alternate_stack{false};
}  // namespace

bool UseAlternateSignalHandlerStack() {
  return use_alternate_stack.load(std::memory_order_acquire);
}

size_t GetRequiredAlternateSignalStackSize() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (kAlternateStackBytes + page - 1) / page * page;
}

namespace base {
namespace internal {
void SetUseAlternateSignalHandlerStack(bool use) {
  use_alternate_stack.store(use, std::memory_order_release);
}
}  // namespace internal
}  // namespace base
