#include "thread/cpu_subcontainer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/base/internal/sysinfo.h"
#include "core/log/log.h"

CORE_FLAG(bool, use_thread_subcontainers, false,
          "Enable CPU subcontainers. Each threadpool will create a CPU subcontainer, so that "
          "threadspools have roughly the same CPU shares, regardless of the number of threads in "
          "each. For more details, see vornel3/thread/cpu_subcontainer.");
CORE_FLAG(int32_t, default_besteffort_thread_shares, 16,
          "Number of CPU shares given to SCHED_BESTEFFORT threads by default");
CORE_FLAG(int32_t, default_normal_thread_shares, 1024,
          "Number of CPU shares given to SCHED_NORMAL threads by default");
CORE_FLAG(int32_t, default_urgent_thread_shares, 1024,
          "Number of CPU shares given to SCHED_URGENT threads by default");

namespace thread {

CpuSubContainer* CpuSubContainer::Create(const Options& options, std::string_view name) {
  if (!core::GetFlag(FLAGS_use_thread_subcontainers) || options.policy() == kRealtime) {
    return nullptr;
  }
  if (options.policy() < kBestEffort || options.policy() > kUrgent) {
    LOG(ERROR) << "Invalid scheduling policy: " << static_cast<int>(options.policy());
    return nullptr;
  }
  // Finding the process's own CPU group comes with the container utilities; without a base
  // there is nothing to create the pool's group `name` under.
  (void)name;
  return nullptr;
}

bool CpuSubContainer::RegisterThread() {
  // The CPU controller's groups list their member threads in "tasks".
  const std::string tasks = path_ + "tasks";
  const int fd = open(tasks.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = false;
  int err = errno;
  if (fd >= 0) {
    char tid[24];
    const int n = snprintf(tid, sizeof tid, "%d", core::base_internal::GetTID());
    ok = write(fd, tid, static_cast<size_t>(n)) == n;
    err = errno;
    close(fd);
  }
  if (!ok) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      LOG(WARNING) << "MoveThread: " << strerror(err) << ": cannot write " << tasks;
    }
  }
  return ok;
}

}  // namespace thread
