// CPU sub-containers: a control group of the CPU controller below the process's own, which a
// thread pool's threads join so that pools get about equal CPU whatever their thread counts.
//
// The base is the process's own CPU group, found once (tesk::utils); sub-containers are created
// below it with the shares of the pool's scheduling policy. Every failure answers null and the
// pool's threads stay in the process's group. Thread-safe.
#ifndef THREAD_CPU_SUBCONTAINER_H_
#define THREAD_CPU_SUBCONTAINER_H_

#include <string>
#include <string_view>

#include "core/flags/flag.h"
#include "thread/thread.h"

CORE_DECLARE_FLAG(bool, use_thread_subcontainers);
CORE_DECLARE_FLAG(int32_t, default_besteffort_thread_shares);
CORE_DECLARE_FLAG(int32_t, default_normal_thread_shares);
CORE_DECLARE_FLAG(int32_t, default_urgent_thread_shares);

namespace thread {

class CpuSubContainer {
 public:
  // `path` is the group's directory and ends in "/".
  explicit CpuSubContainer(std::string path) : path_(std::move(path)) {}

  // A new sub-container named `name` (or `name`_N when taken) for threads of `options`' policy,
  // or null: always when use_thread_subcontainers is off or the policy is realtime, and when the
  // name is not a valid thread name prefix; an unknown policy is logged.
  static CpuSubContainer* Create(const Options& options, std::string_view name);

  // Moves the calling thread into the group; a failure is logged once per process.
  bool RegisterThread();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace thread

#endif  // THREAD_CPU_SUBCONTAINER_H_
