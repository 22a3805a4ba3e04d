// The start-up of a Vornel process: InitVornel turns a bare process into a configured one.
//
//   int main(int argc, char** argv) {
//     InitVornel(argv[0], &argc, &argv, true);
//     ...
//   }
//
// It parses the flags (flag files and environment import included), starts logging with the
// per-severity log files, answers the help and version flags (which exit), applies the nice
// level, root directory, group, user, page locking and resource limits, installs the failure
// hooks and runs every module initialiser. It must be called once, on the main thread, before
// files are opened or work is started; a second call ends the process. Every failure inside ends
// the process.
#ifndef BASE_INIT_VORNEL_H_
#define BASE_INIT_VORNEL_H_

#include <string>

#include "base/commandlineflags.h"

VORNEL_DECLARE_string(uid);
VORNEL_DECLARE_string(gid);
VORNEL_DECLARE_int32(nice_priority_level);
VORNEL_DECLARE_bool(syslog_on_start);
VORNEL_DECLARE_int32(temp_bad_calls_before_init_vornel_returns_action);
VORNEL_DECLARE_int32(temp_grandfathered_bad_calls_before_init_vornel_returns_action);

// `usage` (may be null) becomes the program usage message when non-empty. With `remove_flags`
// the recognised flags are removed from *argc/*argv.
void InitVornel(const char* usage, int* argc, char*** argv, bool remove_flags);

// InitVornel with the root-directory and user switch made optional.
void RealInitVornel(const char* usage, int* argc, char*** argv, bool remove_flags,
                    bool change_root_and_user);

// Points each closed descriptor of 0, 1 and 2 at /dev/null, so that no file opened later takes
// its number and receives what the program writes to standard output or error. InitVornel does
// this first; a program that opens files before InitVornel calls it earlier itself.
void OpenClosedStandardDescriptors();

// The process's std::terminate handler: prints "Unhandled exception:" and the stack, then calls
// the handler it replaced.
void VornelTerminateHandler();

// A hook of start-up for the CPU profiler; nothing to do in this program.
void RegisterCpuProfiler();

namespace base {
namespace internal {

// How far start-up has come. Read under the state's own spin lock; thread-safe.
enum InitVornelState : int {
  BEFORE_INIT_VORNEL = 0,
  DURING_INIT_VORNEL = 1,
  AFTER_INIT_VORNEL = 2,
};
InitVornelState GetInitVornelState();

}  // namespace internal
}  // namespace base

#endif  // BASE_INIT_VORNEL_H_
