// The calls that start-up and the logging hooks make into subsystems that sit above the process
// runtime (failure handling, threads, the message runtime) or that are not built yet.
//
// Each function is defined weakly in internal/startup_hooks.cc with the plain behaviour of a
// process that lacks the subsystem: do nothing, or the least that keeps the caller's contract.
// The subsystem that owns the real behaviour defines the same function strongly in its own
// directory, which replaces the default at link time. Unless a comment says otherwise, the
// defaults allocate nothing, take no lock and may run at any time after static construction.
#ifndef BASE_INTERNAL_STARTUP_HOOKS_H_
#define BASE_INTERNAL_STARTUP_HOOKS_H_

#include <signal.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Start-up also calls the runtime's own stack-trace writers, synchronisation profiler, page locking
// and huge-page remapping, and registers threads with the profiling timer's owner
// (ProfileHandlerRegisterThread, ProfilerRegisterThread); those are declared in their own headers.
#include "base/mlock.h"
#include "base/profile_handler.h"
#include "base/program_image_remapper/hugepage_data.h"
#include "base/program_image_remapper/hugepage_text.h"
#include "base/stack_bounds.h"
#include "base/stack_trace_dump.h"
#include "base/synchronization_profiling.h"

// --- Failure handling -----------------------------------------------------------------------

// (The main thread's stack range, libunwind_init_main_stack_limits, is in base/stack_bounds.h.)
// Defined by the failure handling in this directory (failure_signal_handler.cc,
// signal_handler_install.cc, debugger.cc, task_status.cc, process_state.cc,
// userspace_coredumper.cc): InvokeDebugger, InstallSignalHandlers, InFailureSignalHandler,
// SaveCoreLimit, CreateTaskStatusFile, SignalThatProcessIsDying,
// GetKernelVersionString and ReportChange; the start-up system-log record, SyslogOnStart, is in
// base/syslog_util.h; the heap leak checker (heap_checker.cc): HeapLeakCheckerIsActive and
// HeapLeakCheckerInternalInitStart. The others have weak defaults here.
// Runs the configured debugger command for `invoker_name` (fatal when null).
extern "C" void InvokeDebugger(const char* invoker_name);
// Saves the core-file limit and lowers it as the failure handling's flags say.
void SaveCoreLimit();
// Ignores SIGHUP/SIGPIPE and installs the failure signal handlers.
void InstallSignalHandlers();
// True when the calling thread is the one running the fatal-signal report; false while no report
// runs. Async-signal-safe.
bool InFailureSignalHandler();
// Whether the whole-program heap leak checker is recording.
bool HeapLeakCheckerIsActive();
// Completes or cancels the heap leak checker's activation.
void HeapLeakCheckerInternalInitStart();

namespace base {

// The first failure of the process, as the failure report prints it. Filled by whichever hook
// sees the first failure; `message` need not be NUL-terminated.
struct FatalCrashReason {
  static constexpr int kMaxStackDepth = 128;
  static constexpr size_t kTraceTextSize = 512;
  const char* file = nullptr;
  int line = 0;
  const char* message = nullptr;
  size_t message_len = 0;
  void* stack[kMaxStackDepth] = {};
  int depth = 0;
  char trace[kTraceTextSize] = {};  // the request trace's text, NUL-terminated; empty without one
};

// Hands the reason to the failure report; the record must live for the rest of the process.
// Signal-safe.
void RecordFatalCrashReason(const FatalCrashReason* reason);
// Writes the task status file "$VORNEL_STATUS_DIR/STATUS" through "STATUS.new", with a link to
// the symbolized stack when `fatal`; false when it could not be written, true when no status
// directory is configured (there is nothing to write). Async-signal-safe (base::TaskStatus).
bool CreateTaskStatusFile(std::string_view text, bool fatal);
// Marks the process as dying (read by the threads' exit watchers through base::ProcessIsDying).
void SignalThatProcessIsDying();
// The text of the calling thread's request trace into `buf` (NUL-terminated); empty without one.
void CurrentTraceText(char* buf, size_t size);

namespace internal {
// Asked by the failure handler for a fault signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE) that reached it
// through another runtime's handler, which runs first for that signal and hands on the faults it
// does not recognise (the hosted JVM's, through the launcher's signal chaining). True when that
// runtime writes its own fatal-error report and then aborts, and it now keeps `signal` to itself
// instead of handing it on again. Weak default: false (no such runtime). Async-signal-safe.
bool LeaveFatalSignalToOwner(int signal);
// Writes the Java frames of the calling thread, interrupted at the signal context `ucontext`, one
// line each ("    Java: ..."), through `writer`: called on that thread itself, in a signal
// handler, by the failure report and the all-threads dump. Weak default: nothing (no JVM agent).
// Async-signal-safe.
void WriteJavaFrames(const void* ucontext, void (*writer)(const char* text, void* arg), void* arg);
// Called by a handler of the runtime's own (the all-threads dump's SIGPWR) once it is installed,
// with the action it replaced: from then on an installation for `signal` by anyone else (the
// program's `sun.misc.Signal.handle`, a JNI library) is stored instead of made, and answered with
// the action stored before it (at first `replaced`), so that the runtime keeps the signal and hands
// on to the stored action the signals that are not its own. Weak default: nothing (a later
// installation replaces the runtime's handler).
void KeepSignal(int signal, const struct sigaction& replaced);
// The action stored for a signal kept by KeepSignal, at an address that stays the same; null for
// another signal. Weak default: null. Async-signal-safe.
const struct sigaction* KeptSignalAction(int signal);
// The kernel version text ("/proc/version" without its line break).
std::string GetKernelVersionString();
}  // namespace internal

namespace process_state {
inline constexpr char kInitVornelDone[] = "InitVornelDone";
// Logs the change at verbosity 1; false when `message` is null.
bool ReportChange(const char* message, const char* detail);
}  // namespace process_state

}  // namespace base

// --- Threads and the message runtime --------------------------------------------------------

namespace dunmerrick {
namespace api {
namespace base {
namespace rcu {
// Prepares the process's read-copy-update domain.
void DomainInit();
}  // namespace rcu
}  // namespace base
}  // namespace api
}  // namespace dunmerrick

namespace msg_vornel {
// Installs the listener that applies the arena-sampling flags.
void InitMsgFlags();
}  // namespace msg_vornel

#endif  // BASE_INTERNAL_STARTUP_HOOKS_H_
