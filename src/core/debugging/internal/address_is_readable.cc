#include "core/debugging/internal/address_is_readable.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/base/internal/raw_logging.h"

namespace core {
namespace debugging_internal {

namespace {

// The kernel's signal-set size on x86-64, in bytes.
constexpr long kKernelSigsetBytes = 8;
constexpr uintptr_t kWordAlignMask = ~uintptr_t{7};

// Fatal report of a kernel answer the probe cannot explain; the file and line stay fixed.
[[noreturn]] void FailCheck(int line, const char* condition, const char* message) {
  raw_log_internal::RawLog(LogSeverity::kFatal, "address_is_readable", line,
                           "Check %s failed: %s", condition, message);
  abort();  // RawLog does not return for a fatal record.
}

}  // namespace

bool AddressIsReadable(const void* addr) {
  const uintptr_t word = reinterpret_cast<uintptr_t>(addr) & kWordAlignMask;
  if (word == 0) return false;
  const int saved_errno = errno;
  // rt_sigprocmask copies the new mask from user memory before it validates `how`, so an
  // invalid `how` makes the kernel report EFAULT for an unreadable word and EINVAL otherwise,
  // without ever changing the signal mask.
  const long rc = syscall(SYS_rt_sigprocmask, ~0, word, nullptr, kKernelSigsetBytes);
  if (rc != -1) {
    FailCheck(87, "syscall(SYS_rt_sigprocmask, ~0, addr, nullptr, 8) == -1",
              "unexpected success");
  }
  const int probe_errno = errno;
  if (!(probe_errno == EFAULT || probe_errno == EINVAL)) {
    FailCheck(88, "errno == EFAULT || errno == EINVAL", "unexpected errno");
  }
  errno = saved_errno;
  return probe_errno == EINVAL;
}

}  // namespace debugging_internal
}  // namespace core
