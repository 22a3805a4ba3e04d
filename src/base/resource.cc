#include "base/resource.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

#include "base/init_vornel_flags.h"
#include "core/base/internal/strerror.h"
#include "core/log/check.h"
#include "core/log/log.h"

CORE_FLAG(int, virtual_memory_limit_mb, 0,
          "The maximum size of process's virtual memory (address space) in MB. Unlimited if a "
          "non-positive value is specified. This limits the virtual memory size.  In the presence "
          "of swap, or pcmalloc (which can madvise physical memory back to the system without "
          "reducing the virtual memory footprint), this is unlikely to be a useful way to limit "
          "real memory usage.");

// The allocator's, when the program links it: unmaps the address space its regions reserved
// but never handed out.
extern "C" __attribute__((weak)) size_t MallocExtension_Internal_ReleaseUnusedAddressSpace();

namespace base {
namespace internal {

namespace {
constexpr int64_t kBytesPerMb = 1048576;
}  // namespace

void InitResourceLimits() {
  const int limit_mb = core::GetFlag(FLAGS_virtual_memory_limit_mb);
  if (limit_mb <= 0) return;
  const int64_t bytes = static_cast<int64_t>(limit_mb) * kBytesPerMb;
  struct rlimit r;
  r.rlim_cur = static_cast<rlim_t>(bytes);
  r.rlim_max = static_cast<rlim_t>(bytes);
  const int rc = setrlimit(RLIMIT_AS, &r);
  const int err = errno;
  CORE_CHECK_INTERNAL_IMPL(LogMessageFatal, rc == 0, "setrlimit(RLIMIT_AS, &r) == 0")
      << ": cannot set virtual memory limit to " << bytes
      << " bytes: " << core::base_internal::StrError(err);
  if (!core::GetFlag(FLAGS_silent_init)) {
    LOG(INFO) << "Virtual memory limit is " << bytes << " bytes";
  }
  // The allocator made its first regions before the limit, each far larger than it would make
  // them under it; what they never handed out goes back to the program (a JVM sizes its heap
  // from the limit).
  if (&MallocExtension_Internal_ReleaseUnusedAddressSpace != nullptr) {
    MallocExtension_Internal_ReleaseUnusedAddressSpace();
  }
}

}  // namespace internal
}  // namespace base
