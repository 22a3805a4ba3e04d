/*
 * Keeps each hook in an atomic pointer that starts at a do-nothing function, so a getter's result
 * can be called without a null check.
 */
#include "rex/hooks.h"

#include <atomic>

namespace rex {
namespace hooks {

thread_local const Rex* context = nullptr;

void DoNothing(const DFAStateCacheReset&) {}
void DoNothing(const DFASearchFailure&) {}

namespace {
std::atomic<DFAStateCacheResetCallback> dfa_state_cache_reset_hook{DoNothing};
std::atomic<DFASearchFailureCallback> dfa_search_failure_hook{DoNothing};
}  // namespace

DFAStateCacheResetCallback GetDFAStateCacheResetHook() {
  // Acquire pairs with the setter's release: a thread that loads a new hook also sees what was
  // written before it was installed.
  return dfa_state_cache_reset_hook.load(std::memory_order_acquire);
}
DFASearchFailureCallback GetDFASearchFailureHook() {
  return dfa_search_failure_hook.load(std::memory_order_acquire);
}

void SetDFAStateCacheResetHookForTesting(DFAStateCacheResetCallback cb) {
  // Null is replaced before the store, and the cast picks the DoNothing overload that fits this
  // callback's type.
  dfa_state_cache_reset_hook.store(cb != nullptr ? cb : static_cast<decltype(cb)>(DoNothing), std::memory_order_release);
}
void SetDFASearchFailureHookForTesting(DFASearchFailureCallback cb) {
  dfa_search_failure_hook.store(cb != nullptr ? cb : static_cast<decltype(cb)>(DoNothing), std::memory_order_release);
}

}  // namespace hooks
}  // namespace rex
