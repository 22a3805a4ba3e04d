// PerThreadSem: the per-thread semaphore on which a thread blocked in a Mutex or CondVar sleeps.
//
// The semaphore itself is reached through the CoreInternalPerThreadSem* hooks (platform_hooks.h),
// which the threads subsystem may route through a cooperative scheduler. This class holds what
// the threads subsystem calls back: the per-thread "blocked" counter that a thread pool reads to
// know how many of its workers are blocked, and the tick that drives idle detection.
#ifndef CORE_SYNCHRONIZATION_INTERNAL_PER_THREAD_SEM_H_
#define CORE_SYNCHRONIZATION_INTERNAL_PER_THREAD_SEM_H_

#include <atomic>

#include "core/base/internal/thread_identity.h"

namespace core {
namespace synchronization_internal {

class PerThreadSem {
 public:
  PerThreadSem() = delete;

  // The calling thread raises `*counter` while it blocks (creating its identity if needed).
  static void SetThreadBlockedCounter(std::atomic<int>* counter);
  // The calling thread's counter, or null (creating its identity if needed).
  static std::atomic<int>* GetThreadBlockedCounter();

  // Called by the ticker thread once per tick for every live identity: counts the tick and pokes
  // a waiting thread that has just become due to declare itself idle.
  static void Tick(base_internal::ThreadIdentity* identity);
};

}  // namespace synchronization_internal
}  // namespace core

#endif  // CORE_SYNCHRONIZATION_INTERNAL_PER_THREAD_SEM_H_
