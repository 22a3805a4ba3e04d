// Starting a debugger on this process: at start-up ("InitVornel") and when a fatal signal arrives
// ("FailureSignalHandler"). The command comes from --debugger_command or, for fatal signals only,
// from VORNEL_DEBUG_ON_FAILURE (with " %f %p" appended); it runs in a forked child through
// "/bin/sh -c" after token expansion (%f: the executable, %p: the process id, %w: the invoker,
// %%: a percent sign). The caller waits until a debugger has attached or the command ended,
// unless the command contains "INVOKE_DEBUGGER_WAIT_FOR_ATTACH=0".
//
// InvokeDebugger may run inside the failure signal handler: it takes only a spin lock and uses
// fork, waitpid, poll and raw logging.
#ifndef BASE_DEBUGGER_H_
#define BASE_DEBUGGER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(std::string, debugger_command);

// Runs the configured command for `invoker_name` (not null), if any.
extern "C" void InvokeDebugger(const char* invoker_name);

// Runs `command` for `invoker_name` now.
void InvokeDebuggerWithCommand(const char* invoker_name, const char* command);

namespace base {
namespace internal {

// The size of a debugger command with its NUL.
inline constexpr size_t kDebuggerCommandSize = 1024;

// Whether `command` is one the verifiable builds accept under the cluster manager.
bool DebuggerCommandFollowsAllowedPattern(std::string_view command);

// Expands the tokens of `command` (a NUL-terminated text in a kDebuggerCommandSize buffer) in
// place for process `pid` and `invoker_name`; false, with a message on standard error for a bad
// token, when the command cannot be expanded.
bool ExpandDebuggerCommand(char* command, const char* pid, const char* invoker_name);

}  // namespace internal
}  // namespace base

#endif  // BASE_DEBUGGER_H_
