// The start-up guard: operations that need InitVornel to have finished (the file layer's opening
// of files and resolving of file factories) call CheckInitVornelIsDone first. After start-up it
// costs one locked read. Before that, the flags
// --temp_bad_calls_before_init_vornel_returns_action and
// --temp_grandfathered_bad_calls_before_init_vornel_returns_action and three allow-lists decide
// whether the call is ignored, logged at INFO or ERROR, or ends the process; the log line names
// the module initialisers running at the time.
//
// Thread-safe. The allow-list entries' reported marks are guarded by one mutex.
#ifndef BASE_INIT_VORNEL_GUARD_H_
#define BASE_INIT_VORNEL_GUARD_H_

#include <cstdint>
#include <set>
#include <string_view>

#include "core/types/span.h"

// `caller` names the kind of operation ("File"); may be null.
void CheckInitVornelIsDone(const char* caller);

namespace base {
namespace internal {

// One allow-list entry; action 0 ignore, 1 INFO, 2 ERROR, 3 FATAL.
struct AllowlistedItem {
  std::string_view name;
  int8_t action;
  bool reported;
};

// Byte-wise order of the names, the shorter first on a common prefix.
bool AllowlistedItemLt(const AllowlistedItem& a, const AllowlistedItem& b);

// The three allow-lists: initialisers that may make guarded calls while they run, initialisers
// that may make RPC-kind calls, and functions that allow calls made below them on the stack.
struct Allowlists {
  core::Span<AllowlistedItem> initializers;  // sorted before the first search
  core::Span<AllowlistedItem> rpc;           // sorted
  core::Span<AllowlistedItem> functions;
};

// The lists built into this program (empty: no unit of this program is grandfathered).
Allowlists BuiltinAllowlists();

// The entry that allows the call: for "RPC"-kind callers by the running initialisers in the RPC
// list; otherwise by the running initialisers in the initialiser list, else by the first
// function-list entry named in the current stack trace. Null when none does.
AllowlistedItem* FindAllowListedItem(const char* caller, const std::set<std::string_view>& running,
                                     const Allowlists& lists);

// The guard with the given lists.
void CheckInitVornelIsDoneWith(const char* caller, const Allowlists& lists);

}  // namespace internal
}  // namespace base

#endif  // BASE_INIT_VORNEL_GUARD_H_
