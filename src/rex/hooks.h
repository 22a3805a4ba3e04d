// Process-wide hooks that the lazy DFA calls when it resets its state cache and when a search
// gives up, and the per-thread pointer to the pattern object being matched, so that a hook can
// tell which pattern it is about.
//
// Thread safety: the hooks are function pointers read and written atomically (the do-nothing
// functions; only tests install others); `context` is per thread and set by Rex::Match before
// any engine runs.
#ifndef REX_HOOKS_H_
#define REX_HOOKS_H_

#include <cstddef>
#include <cstdint>

class Rex;

namespace rex {
namespace hooks {

// A reset of a DFA's state cache: its state budget and how many states it held.
struct DFAStateCacheReset {
  int64_t state_budget;
  size_t state_cache_size;
};

// A DFA search that gave up.
struct DFASearchFailure {};

typedef void (*DFAStateCacheResetCallback)(const DFAStateCacheReset&);
typedef void (*DFASearchFailureCallback)(const DFASearchFailure&);

void DoNothing(const DFAStateCacheReset&);
void DoNothing(const DFASearchFailure&);

DFAStateCacheResetCallback GetDFAStateCacheResetHook();
DFASearchFailureCallback GetDFASearchFailureHook();

// For tests: installs a hook (null restores the do-nothing one).
void SetDFAStateCacheResetHookForTesting(DFAStateCacheResetCallback cb);
void SetDFASearchFailureHookForTesting(DFASearchFailureCallback cb);

// The pattern object the calling thread is matching, or null before its first match.
extern thread_local const Rex* context;

}  // namespace hooks
}  // namespace rex

#endif  // REX_HOOKS_H_
