#include "rex/hooks.h"

namespace rex {
namespace hooks {

thread_local const Rex* context = nullptr;

void DoNothing(const DFAStateCacheReset&) {}
void DoNothing(const DFASearchFailure&) {}

namespace {
const DFAStateCacheResetCallback dfa_state_cache_reset_hook = DoNothing;
const DFASearchFailureCallback dfa_search_failure_hook = DoNothing;
}  // namespace

DFAStateCacheResetCallback GetDFAStateCacheResetHook() { return dfa_state_cache_reset_hook; }
DFASearchFailureCallback GetDFASearchFailureHook() { return dfa_search_failure_hook; }

}  // namespace hooks
}  // namespace rex
