// The fatal-signal handler: what a thread that receives SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS,
// SIGTERM or SIGTRAP does before the process ends by that signal.
//
// FailureSignalHandler writes a one-line report and the stack to standard error, runs the failure
// callbacks, logs the registers, the raw stack and every thread's stack, leaves "Killed by signal
// N!" in the task status file and re-raises the signal with its default action. The reported
// thread's Java frames follow its native stack when the JVM agent names them. Only the first
// failing thread reports (failed_tid is set once by compare-and-swap); a later one logs a line and
// waits for the first to end the process. Everything up to the status file allocates nothing and
// takes no lock; an alarm (ImmediateAbortSignalHandler) ends a handler that hangs later on.
//
// Under the hosted JVM, a fault signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE) reaches this handler
// only through the JVM's handler, for what the JVM does not recognise. It is then left to the JVM
// (base::internal::LeaveFatalSignalToOwner), which writes its hs_err report and aborts; the
// SIGABRT that follows is reported here under the fault's signal, address and saved context. The
// status file names the signal for every fatal signal, SIGABRT too, unless the fatal-log path has
// left its message there.
//
// The callback registry only grows: registrations take failure_mutex, the handler takes each array
// whole by atomic exchange, so a registration under way during a failure is missing from it.
#ifndef BASE_FAILURE_SIGNAL_HANDLER_H_
#define BASE_FAILURE_SIGNAL_HANDLER_H_

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(bool, infinite_loop_on_signal);
CORE_DECLARE_FLAG(bool, suppress_failure_output);
CORE_DECLARE_FLAG(int32_t, stacktrace_timeout);
CORE_DECLARE_FLAG(bool, test_indicate_sighandler_done);
CORE_DECLARE_FLAG(int32_t, coredump_timeout);

// What a failure callback is handed.
struct FailureContext {
  int32_t signal;
  siginfo_t* siginfo;
  void* ucontext;  // the signal's machine context (a ucontext_t)
  void* arg;       // the registration's argument
};

using FailureCallback = void (*)(FailureContext context);

// Registers `callback` to run, once, in the handler's later phase, where it may allocate and lock.
// Returns the registration's ticket; there is no way to unregister.
uint32_t RunOnFailure(FailureCallback callback, void* arg);
// Registers an async-signal-safe `callback` to run right after the report and stack are written.
uint32_t RunSignalSafeOnFailure(FailureCallback callback, void* arg);

// The handlers, installed by InstallSignalHandlers (the first two with SA_SIGINFO).
void FailureSignalHandler(int signal, siginfo_t* siginfo, void* ucontext);
// Reports the signal, then sleeps forever so that a debugger can attach.
void LoopingSignalHandler(int signal, siginfo_t* siginfo, void* ucontext);
// The handler's alarm: marks the process as dying and aborts at once.
void ImmediateAbortSignalHandler(int signal);

// The invoker name the handler gives InvokeDebugger; recognised by its address, not its text.
extern const char kFailureSignalHandlerName[];

// (InFailureSignalHandler, declared in base/internal/startup_hooks.h, is defined here.)

// Dumps the state of the other threads when a failure is handled; starts as DefaultStackDumper
// (the address map), the thread library sets its all-threads dumper at start-up.
extern void (*thread_stack_dumper)(const void* ucontext);
// Writes the address map into the log at INFO unless --skip_address_map.
void DefaultStackDumper(const void* ucontext);

// The size of FormatSignalMessage's buffer.
inline constexpr size_t kSignalMessageSize = 250;
// "*** SIGSEGV (@0x0) ... received by PID p (TID t) on cpu c; stack trace: ***\n" into `buf`
// (kSignalMessageSize bytes), cut to fit. `cpu` -1: no CPU text. Async-signal-safe.
void FormatSignalMessage(char* buf, int signal, const siginfo_t* siginfo, bool with_stack_trace,
                         int cpu);

namespace base {

// A one-way process-wide mark that the process is ending; exit watchers and thread-local
// destructors skip their work once it is set. Async-signal-safe.
bool ProcessIsDying();
// Sets the mark (also declared with the start-up hooks, which the fatal-log hook calls).
void SignalThatProcessIsDying();

namespace internal {
// Kernel thread id of the first thread that entered FailureSignalHandler; -1 before.
int32_t FailedTid();
// The handler's base alarm: (dump_stack_frames_limit + 9) / 10 + 3 seconds.
int64_t BaseAlarmSeconds(int64_t dump_stack_frames_limit);
// The stack-contents dump of the failure report into `writer`; `sp` is the interrupted stack
// pointer, `probe` the address the fault is about (sp when none), [low, high] the stack's bounds
// (high: the address of its last word).
void DumpStackContents(uintptr_t sp, uintptr_t probe, uintptr_t low, uintptr_t high,
                       void (*writer)(const char* text, void* arg), void* arg);
// Installs `action` for `signal` with the system call itself, past the process's own sigaction
// (which under the JVM only stores the action for a JVM-owned signal). Async-signal-safe.
int SystemSigaction(int signal, const struct sigaction* action, struct sigaction* old);
}  // namespace internal

}  // namespace base

#endif  // BASE_FAILURE_SIGNAL_HANDLER_H_
