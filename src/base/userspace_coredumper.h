// Where and whether a failing process writes its core.
//
// At a failure signal the failure handler calls CallUserSpaceCoreDumper once: it writes the
// process's own core (base/coredump.h) to the abstract socket of a core-collecting service or to
// a file named by --userspace_coredumper_pattern, bounded by the core resource limit or
// --userspace_coredumper_limit_mb, and then sets the core limit to 0 so that the re-raised signal
// leaves no second, kernel-written core. A core that cannot be written is said so on standard
// error, with the reason, and the report goes on. When no core was written, the failure handler
// calls EnterKernelCoreDirectory just before it re-raises the signal, so that a kernel core lands
// in the core's directory while the report's own files stay where their relative paths put them.
// A SIGTERM failure turns cores off for the rest of the process. With --syslog_on_core_dump, a failure on SIGILL, SIGABRT, SIGBUS,
// SIGFPE or SIGSEGV then sends a record to the system log (base/syslog_util.h).
//
// Everything on the failure path is async-signal-safe: raw logging, a spin lock, fixed buffers.
#ifndef BASE_USERSPACE_COREDUMPER_H_
#define BASE_USERSPACE_COREDUMPER_H_

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(bool, userspace_coredumper);
CORE_DECLARE_FLAG(std::string, userspace_coredumper_pattern);
CORE_DECLARE_FLAG(bool, userspace_coredumper_file_includes_pid);
CORE_DECLARE_FLAG(int32_t, userspace_coredumper_limit_mb);
CORE_DECLARE_FLAG(uint64_t, userspace_coredumper_max_dirty_bytes);
CORE_DECLARE_FLAG(bool, allow_kernel_coredumps);
CORE_DECLARE_FLAG(bool, syslog_on_core_dump);

// (SaveCoreLimit, called once by start-up, is declared in base/internal/startup_hooks.h.)

namespace base {
namespace internal {

// The core of a failing process; called by the failure signal handler on the failing thread
// (`tid`), with `siginfo` and `ucontext` possibly null. `base_alarm_seconds` is the handler's
// alarm, extended by --coredump_timeout while the core is written. Async-signal-safe.
void CallUserSpaceCoreDumper(int signal, siginfo_t* siginfo, void* ucontext, int32_t tid,
                             int64_t base_alarm_seconds);

// Enters the directory where the kernel's core should land, when the last call of
// CallUserSpaceCoreDumper wrote no core and left the core limit above 0; otherwise does nothing.
// A directory that cannot be entered is logged, and the working directory stays. Called by the
// failure handler right before it re-raises the signal. Async-signal-safe.
void EnterKernelCoreDirectory();

// The core path from the pattern into `path` (at most `length` - 1 characters and a NUL): "%p"
// becomes `tid`, "%%" a percent sign, any other "%x" is dropped; an empty pattern gives "core"
// or "core.%05u". False when the path was cut to fit, or the pattern itself was (one of PATH_MAX
// characters or more). Async-signal-safe.
bool DetermineUserspaceCorefilePath(int32_t tid, char* path, size_t length);

// The byte limit of a user-space core: `limit` is the core resource limit that rules, `limit_mb`
// the flag's value (-1: the resource limit decides). 0 means no core, RLIM_INFINITY no limit.
uint64_t UserspaceCoreLimitBytes(const struct rlimit& limit, int32_t limit_mb);

// The core resource limit saved by SaveCoreLimit.
struct rlimit SavedCoreLimit();

}  // namespace internal
}  // namespace base

#endif  // BASE_USERSPACE_COREDUMPER_H_
