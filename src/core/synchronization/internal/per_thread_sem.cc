/*
 * Gives a thread access to its own blocked counter and drives idle detection. The counter calls
 * act on the calling thread's identity, while Tick works on whichever identity it is handed.
 */
#include "core/synchronization/internal/per_thread_sem.h"

#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/platform_hooks.h"
#include "core/synchronization/internal/futex_waiter.h"

namespace core {
namespace synchronization_internal {

namespace {

base_internal::ThreadIdentity* CurrentIdentity() {
  base_internal::ThreadIdentity* identity = base_internal::CurrentThreadIdentityIfPresent();
  return identity != nullptr ? identity : CreateThreadIdentity();
}

}  // namespace

void PerThreadSem::SetThreadBlockedCounter(std::atomic<int>* counter) {
  CurrentIdentity()->blocked_counter = counter;
}

std::atomic<int>* PerThreadSem::GetThreadBlockedCounter() {
  return CurrentIdentity()->blocked_counter;
}

void PerThreadSem::Tick(base_internal::ThreadIdentity* identity) {
  const int ticker = identity->tick_count.fetch_add(1, std::memory_order_relaxed) + 1;
  const int wait_start = identity->wait_start_tick.load(std::memory_order_relaxed);
  const bool idle = identity->idle.load(std::memory_order_relaxed);
  // A start tick of 0 means no wait is under way. With a start of 5 and a limit of 60, tick 65
  // does nothing and tick 66 pokes; pokes repeat each tick until idle is set.
  if (wait_start != 0 && !idle && ticker - wait_start > WaiterBase::kIdlePeriods) {
    CoreInternalPerThreadSemPoke(identity);
  }
}

}  // namespace synchronization_internal
}  // namespace core
