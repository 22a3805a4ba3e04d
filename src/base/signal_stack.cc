#include "base/signal_stack.h"

#include <unistd.h>

namespace {
constexpr size_t kAlternateStackBytes = 64 * 1024;
}  // namespace

// (UseAlternateSignalHandlerStack is with the rules of signal-handler installation.)

size_t GetRequiredAlternateSignalStackSize() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (kAlternateStackBytes + page - 1) / page * page;
}
