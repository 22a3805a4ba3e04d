#include "thread/cpu_subcontainer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/base/internal/sysinfo.h"
#include "core/log/log.h"
#include "tesk/utils/container.h"
#include "thread/vornel_once.h"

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
namespace {

constexpr int kMaxCreateAttempts = 10;

std::atomic<uint32_t> base_once{0};
std::string* base_path = nullptr;  // written once under base_once; null when not found
std::atomic<int> name_sequence{0};

void FindBasePath() {
  std::string path;
  tesk::utils::ContainerError error;
  if (!tesk::utils::GetBaseContainerPathForResource(tesk::utils::kResourceTypeCpu, "", &path,
                                                    &error)) {
    VLOG(1) << "GetContainerPath: " << strerror(error.code) << ": " << error.message;
    return;
  }
  if (!tesk::utils::ContainerExists(path)) {
    LOG(ERROR) << "Container " << path << " does not exist";
    return;
  }
  base_path = new std::string(std::move(path));
}

int32_t SharesFor(int policy) {
  switch (policy) {
    case kBestEffort: return core::GetFlag(FLAGS_default_besteffort_thread_shares);
    case kUrgent: return core::GetFlag(FLAGS_default_urgent_thread_shares);
    default: return core::GetFlag(FLAGS_default_normal_thread_shares);
  }
}

}  // namespace

CpuSubContainer* CpuSubContainer::Create(const Options& options, std::string_view name) {
  if (!core::GetFlag(FLAGS_use_thread_subcontainers) || options.policy() == kRealtime) {
    return nullptr;
  }
  if (options.policy() < kBestEffort || options.policy() > kUrgent) {
    LOG(ERROR) << "Invalid scheduling policy: " << static_cast<int>(options.policy());
    return nullptr;
  }
  // The name becomes a path component: one that could climb out of the process's group ("..",
  // "/") or is otherwise odd gets no sub-container.
  if (name.empty() || !IsValidThreadNamePrefix(name)) {
    LOG(INFO) << "Invalid thread subcontainer name \"" << name << "\"; none is made";
    return nullptr;
  }
  if (base_once.load(std::memory_order_acquire) != kVornelOnceDone) {
    VornelOnceInternalInitSchedCoopAndKernel(&base_once, &FindBasePath);
  }
  if (base_path == nullptr) return nullptr;
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    std::string path = *base_path + "/" + std::string(name);
    if (attempt > 0) path += "_" + std::to_string(name_sequence.fetch_add(1));
    path += "/";
    tesk::utils::ContainerError error;
    if (!tesk::utils::CreateContainer(path, &error)) continue;
    if (!tesk::utils::SetContainerParam(tesk::utils::kResourceTypeCpu, path, "shares",
                                        SharesFor(options.policy()), &error)) {
      VLOG(1) << "SetContainerParam: " << strerror(error.code) << ": " << error.message;
      return nullptr;
    }
    return new CpuSubContainer(std::move(path));
  }
  LOG(INFO) << "Failed to create thread subcontainer " << *base_path << "/" << name;
  return nullptr;
}

bool CpuSubContainer::RegisterThread() {
  tesk::utils::ContainerError error;
  if (tesk::utils::MoveThreadToContainer(path_, core::base_internal::GetTID(), &error)) {
    return true;
  }
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    LOG(WARNING) << "MoveThread: " << strerror(error.code) << ": " << error.message;
  }
  return false;
}

}  // namespace thread
