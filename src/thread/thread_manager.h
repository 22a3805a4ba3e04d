// ThreadManager: the process's self-sizing worker-thread pools.
//
// A manager owns 1 to 16 pools; clients make named ManagedQueues on it (NewQueue) and the queues
// spread their closures over the pools. No worker count is configured: the process-wide overseer
// thread "thread_manager_overseer" (started by the first NewQueue of the process) asks each
// manager's policy how many workers a pool needs, creates them and retires idle ones.
//
// Managers are never destroyed. All operations are thread-safe.
#ifndef THREAD_THREAD_MANAGER_H_
#define THREAD_THREAD_MANAGER_H_

#include <cstdint>
#include <string_view>

#include "core/flags/flag.h"
#include "thread/callback.h"
#include "thread/thread.h"

CORE_DECLARE_FLAG(int32_t, threadmanager_default_manager_pools);
CORE_DECLARE_FLAG(bool, threadmanager_experimental_use_cpu_subcontainer);
CORE_DECLARE_FLAG(int32_t, threadmanager_overseer_watchdog_s);
CORE_DECLARE_FLAG(bool, threadmanager_overseer_enable_watchdog);

class WatchDog;

namespace thread {

class ManagedQueue;
struct ManagedQueueOptions;
class ThreadManagerPolicy;

struct ManagerOptions {
  ManagerOptions();

  // Options of every worker thread; 64 KiB stacks by default.
  Options thread_options;
  // Requested pools (rounded up to a power of two, at most 16); 0 takes the process default.
  int32_t num_pools = 0;
  // Sizing policy, never freed; null takes the default policy.
  ThreadManagerPolicy* policy = nullptr;
  // Called by a worker whose per-closure watchdog fires; may be null.
  Callback1<WatchDog*>* watchdog_callback = nullptr;
};

class ThreadManager {
 public:
  class Rep;

  ThreadManager(std::string_view name, const ManagerOptions& options);
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;

  // A new queue owned by the caller.
  ManagedQueue* NewQueue(std::string_view name, const ManagedQueueOptions& options);

  Rep* rep() const { return rep_; }

 private:
  Rep* rep_;
};

// The process's default manager "default_ThreadManager", made on first use.
ThreadManager* DefaultManager();

}  // namespace thread

#endif  // THREAD_THREAD_MANAGER_H_
