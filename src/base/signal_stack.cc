/*
 * Computes the size of an alternate signal stack and registers caller-provided memory as one for
 * the calling thread; allocating that memory and keeping it mapped is left to the caller.
 */
#include "base/signal_stack.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "core/base/internal/strerror.h"
#include "core/log/log.h"

namespace {
constexpr size_t kAlternateStackBytes = 64 * 1024;
}  // namespace

// (UseAlternateSignalHandlerStack is with the rules of signal-handler installation.)

size_t GetRequiredAlternateSignalStackSize() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (kAlternateStackBytes + page - 1) / page * page;
}

bool SetAlternateSignalStack(void* stack, size_t size) {
  stack_t sigstk = {};
  sigstk.ss_sp = stack;
  sigstk.ss_size = size;
  if (sigaltstack(&sigstk, nullptr) == 0) return true;
  const int err = errno;
  static std::atomic<bool> said{false};
  // The exchange lets one caller through even when several threads fail at once.
  if (!said.exchange(true, std::memory_order_relaxed)) {
    LOG(WARNING) << "sigaltstack failed: " << core::base_internal::StrError(err) << " [" << err
                 << "]; signal handlers run on the stack of their thread";
  }
  // Logging may overwrite errno, so sigaltstack's own error is put back.
  errno = err;
  return false;
}
