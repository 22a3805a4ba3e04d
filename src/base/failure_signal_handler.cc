#include "base/failure_signal_handler.h"

#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/internal/startup_hooks.h"
#include "base/log_file_sink.h"
#include "base/logging.h"
#include "base/signal_handler_install.h"
#include "base/stack_bounds.h"
#include "base/stack_trace_dump.h"
#include "base/task_status.h"
#include "base/userspace_coredumper.h"
#include "core/base/attributes.h"
#include "core/base/internal/raw_logging.h"
#include "core/debugging/internal/examine_stack.h"
#include "core/debugging/leak_check.h"
#include "core/debugging/stacktrace.h"
#include "core/log/globals.h"
#include "core/log/internal/globals.h"
#include "core/log/log.h"
#include "core/synchronization/mutex.h"

CORE_FLAG(bool, infinite_loop_on_signal, false,
          "Go into an infinite loop on SEGV and some other signals");
CORE_FLAG(bool, suppress_failure_output, false,
          "Do not log messages about stack traces or register state if a crash occurs.");
CORE_FLAG(int32_t, stacktrace_timeout, 300,
          "Max number of seconds we expect to take while writing the stack trace");
CORE_FLAG(bool, test_indicate_sighandler_done, false,
          "Print a message when signal handler processing is successfully completed (for "
          "testing)");
CORE_FLAG(int32_t, coredump_timeout, 300,
          "Max number of seconds we expect to take while writing a core file on failure");

// The C library's sigaction under its second name, which the process's own exported sigaction
// does not interpose.
extern "C" int __sigaction(int signal, const struct sigaction* action, struct sigaction* old);
// The allocator's answer to whether the calling thread holds a lock that the allocator's own
// allocations would wait for; absent in a program without the allocator. Async-signal-safe.
extern "C" bool PCMalloc_Internal_CurrentThreadHoldsAllocatorLock() __attribute__((weak));

namespace {

constexpr int kRunInThreadSignal = 30;
constexpr int kMaxHookFrames = 32;
constexpr int kStackContentWords = 40;
constexpr uintptr_t kProbeWindowBytes = 128;
constexpr uintptr_t kOverflowSlackBytes = 32768;
constexpr int kBannerStars = 50;
constexpr int kLoopPollMillis = 2147483647;

struct FailureFunction {
  FailureCallback callback;
  void* arg;
  uint32_t ticket;
};
using FailureFunctions = std::vector<FailureFunction>;

std::atomic<int32_t> failed_tid{-1};
std::atomic<bool> process_is_dying{false};
std::atomic<FailureFunctions*> failure_functions{nullptr};
std::atomic<FailureFunctions*> safe_failure_functions{nullptr};
constinit core::Mutex failure_mutex;
uint32_t ticket_number = 0;  // guarded by failure_mutex

int32_t CurrentTid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

// A fault that the hosted JVM's handler handed on and that was left to the JVM's own fatal-error
// report. The abort that ends that report is reported with this fault's signal, address and
// context. `tid` goes from 0 (no thread has that id) to the faulting thread once; the rest is
// written before `recorded`. Every field starts at zero, so that the records lie in zeroed storage
// that no start-up writes: their 26 KB stay out of memory until a fault takes one.
struct DeferredFault {
  std::atomic<int32_t> tid{0};
  std::atomic<bool> recorded{false};
  int signal = 0;
  int cpu = 0;
  siginfo_t siginfo{};
  ucontext_t ucontext{};
  struct _libc_fpstate fpregs{};  // the context's floating-point state, which its frame held
};
// One record per faulting thread: threads that fault at once each reach the JVM's report, which
// takes the first to arrive, and that need not be the first to come through here; it aborts on
// that thread, whose own record the abort then reports.
constexpr int kDeferredFaults = 16;
constinit DeferredFault deferred_faults[kDeferredFaults];
// The first record taken, the one reported by an abort on a thread without one; -1 before.
std::atomic<int> first_deferred_fault{-1};
std::atomic<bool> deferred_status_written{false};

// The record of thread `tid`, recorded or still being written; null without one.
DeferredFault* DeferredFaultOf(int32_t tid) {
  for (DeferredFault& fault : deferred_faults) {
    if (fault.tid.load(std::memory_order_acquire) == tid) return &fault;
  }
  return nullptr;
}

// The fault an abort on thread `tid` reports: that thread's own, else the first recorded; null
// when no fault was left to the JVM.
DeferredFault* DeferredFaultToReport(int32_t tid) {
  DeferredFault* own = DeferredFaultOf(tid);
  if (own != nullptr && own->recorded.load(std::memory_order_acquire)) return own;
  const int first = first_deferred_fault.load(std::memory_order_acquire);
  if (first < 0) return nullptr;
  DeferredFault* fault = &deferred_faults[first];
  return fault->recorded.load(std::memory_order_acquire) ? fault : nullptr;
}

void WriteStderr(const char* text, size_t length) {
  core::raw_log_internal::AsyncSignalSafeWriteToStderr(text, length);
}

uint32_t RunOnFailureInternal(FailureCallback callback, void* arg, bool safe) {
  core::MutexLock lock(&failure_mutex);
  std::atomic<FailureFunctions*>& slot = safe ? safe_failure_functions : failure_functions;
  FailureFunctions* functions = slot.exchange(nullptr, std::memory_order_acq_rel);
  if (functions == nullptr) {
    functions = new FailureFunctions;
    core::DoIgnoreLeak(functions);
  }
  const uint32_t ticket = ++ticket_number;
  functions->push_back({callback, arg, ticket});
  slot.store(functions, std::memory_order_release);
  return ticket;
}

void ExecuteFailureCallbacks(std::atomic<FailureFunctions*>& slot, int signal, siginfo_t* siginfo,
                             void* ucontext) {
  FailureFunctions* functions = slot.exchange(nullptr, std::memory_order_acq_rel);
  if (functions == nullptr) return;
  for (const FailureFunction& f : *functions) {
    f.callback(FailureContext{signal, siginfo, ucontext, f.arg});
  }
}

// The action of a handler or the default action, with the signal's stack choice.
struct sigaction ActionFor(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (UseAlternateStackForSignal(signal)) action.sa_flags |= SA_ONSTACK;
  return action;
}

void SetDefaultAction(int signal) {
  const struct sigaction action = ActionFor(signal, SIG_DFL);
  base::internal::SystemSigaction(signal, &action, nullptr);
}

void BlockRunInThreadSignal(sigset_t* saved) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, kRunInThreadSignal);
  pthread_sigmask(SIG_BLOCK, &block, saved);
}

void CallDebugStackTraceHook(void* ucontext) {
  const auto hook = core::debugging_internal::GetDebugStackTraceHook();
  if (hook == nullptr) return;
  void* frames[kMaxHookFrames];
  int depth = 0;
  void* const pc = core::debugging_internal::GetProgramCounter(ucontext);
  if (pc != nullptr) frames[depth++] = pc;
  depth += core::GetStackTraceWithContext(frames + depth, kMaxHookFrames - depth, 1, ucontext,
                                          nullptr);
  hook(frames, depth, base::DebugWriteToStderr, nullptr);
}

void ArmAlarm(int64_t seconds) {
  alarm(static_cast<unsigned>(seconds > 0xffffffffLL ? 0xffffffffLL : seconds));
}

// Sleeps the full time even when signals interrupt the sleep.
void SleepSeconds(int64_t seconds) {
  struct timespec left = {static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void DumpStackContentsOf(int signal, const siginfo_t* siginfo, const void* ucontext,
                         void (*writer)(const char*, void*), void* arg) {
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  const uintptr_t sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  uintptr_t probe = sp;
  if (siginfo != nullptr && (signal == SIGILL || signal == SIGBUS || signal == SIGFPE ||
                             signal == SIGSEGV)) {
    const uintptr_t addr = reinterpret_cast<uintptr_t>(siginfo->si_addr);
    if (sp - addr <= kProbeWindowBytes) probe = addr;
  }
  uintptr_t low = 0;
  uintptr_t high = 0;
  VornelStackLimits limits = {};
  libunwind_get_thread_stack_limits(&limits);
  low = limits.stack_low;
  high = limits.stack_high;
  base::internal::DumpStackContents(sp, probe, low, high, writer, arg);
}

// A raw stack word; the stack's sanitizer redzones are shown like any other memory.
CORE_ATTRIBUTE_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_thread)) unsigned long ReadStackWord(
    uintptr_t address) {
  return *reinterpret_cast<const unsigned long*>(address);
}

// Appends to a std::string: the log records of the later phase are built from whole texts.
void AppendToString(const char* text, void* arg) { static_cast<std::string*>(arg)->append(text); }

}  // namespace

const char kFailureSignalHandlerName[] = "FailureSignalHandler";

void (*thread_stack_dumper)(const void* ucontext) = DefaultStackDumper;

uint32_t RunOnFailure(FailureCallback callback, void* arg) {
  return RunOnFailureInternal(callback, arg, false);
}

uint32_t RunSignalSafeOnFailure(FailureCallback callback, void* arg) {
  return RunOnFailureInternal(callback, arg, true);
}

bool InFailureSignalHandler() {
  // Before any failure (the common case, asked on every threaded log record) no system call.
  const int32_t failing = failed_tid.load(std::memory_order_acquire);
  return failing != -1 && failing == CurrentTid();
}

void DefaultStackDumper(const void*) {
  if (core::GetFlag(FLAGS_skip_address_map)) return;
  std::string text;
  base::DumpAddressMap(AppendToString, &text);
  LOG(INFO) << text;
}

namespace {

void FormatSignalMessageOf(char* buf, int signal, const siginfo_t* siginfo, bool with_stack_trace,
                           int cpu, int32_t tid) {
  char cpu_text[32] = "";
  if (cpu != -1) snprintf(cpu_text, sizeof cpu_text, " on cpu %d", cpu);
  char name[128];
  const char* fixed = nullptr;
  switch (signal) {
    case SIGILL: fixed = "SIGILL"; break;
    case SIGTRAP: fixed = "SIGTRAP"; break;
    case SIGABRT: fixed = "SIGABRT"; break;
    case SIGBUS: fixed = "SIGBUS"; break;
    case SIGFPE: fixed = "SIGFPE"; break;
    case SIGSEGV: fixed = "SIGSEGV"; break;
    case SIGTERM: fixed = "SIGTERM"; break;
    default: break;
  }
  if (fixed == nullptr) {
    // strsignal of a known signal reads a constant table; the copy keeps the buffer our own.
    const char* text = strsignal(signal);
    snprintf(name, sizeof name, "%s", text == nullptr ? "?" : text);
  } else {
    snprintf(name, sizeof name, "%s", fixed);
  }
  char sender[32] = "";
  if (siginfo != nullptr) {
    const size_t used = strlen(name);
    const bool faulting = signal == SIGILL || signal == SIGTRAP || signal == SIGBUS ||
                          signal == SIGFPE;
    // A fault signal sent by a process (kill, tgkill, sigqueue: a code of 0 or below) carries the
    // sender, not an address.
    const bool sent = siginfo->si_code <= 0;
    if (sent && signal != 29) {
      snprintf(sender, sizeof sender, " from PID %d", static_cast<int>(siginfo->si_pid));
    } else if (faulting || (signal == SIGSEGV && (siginfo->si_addr != nullptr ||
                                           siginfo->si_code == SEGV_MAPERR))) {
      // "0x0" rather than the C library's "(nil)" for a null address.
      snprintf(name + used, sizeof name - used,
               " (@0x%" PRIxPTR ") (see \"Crash reports\" in the README)",
               reinterpret_cast<uintptr_t>(siginfo->si_addr));
    } else if (signal == SIGSEGV) {
      snprintf(name + used, sizeof name - used,
               " (general protection fault; see \"Crash reports\" in the README)");
    } else if (signal != 29) {
      snprintf(sender, sizeof sender, " from PID %d", static_cast<int>(siginfo->si_pid));
    }
  }
  snprintf(buf, kSignalMessageSize, "*** %s received by PID %d (TID %d)%s%s; %s***\n", name,
           static_cast<int>(getpid()), static_cast<int>(tid), cpu_text, sender,
           with_stack_trace ? "stack trace: " : "");
}

}  // namespace

void FormatSignalMessage(char* buf, int signal, const siginfo_t* siginfo, bool with_stack_trace,
                         int cpu) {
  FormatSignalMessageOf(buf, signal, siginfo, with_stack_trace, cpu, CurrentTid());
}

void ImmediateAbortSignalHandler(int) {
  base::SignalThatProcessIsDying();
  // The report stops wherever the alarm found it: say so, or it reads as if it had ended there.
  static const char kOutOfTime[] =
      "*** The failure report ran out of time (its alarm went off): aborting the process ***\n";
  WriteStderr(kOutOfTime, sizeof kOutOfTime - 1);
  SetDefaultAction(SIGABRT);
  raise(SIGABRT);
  // Still here: the first process of a PID namespace, whose own SIGABRT the kernel drops.
  if (getpid() == 1) _exit(128 + SIGABRT);
}

void LoopingSignalHandler(int signal, siginfo_t* siginfo, void* ucontext) {
  sigset_t saved;
  BlockRunInThreadSignal(&saved);
  CallDebugStackTraceHook(ucontext);
  char report[kSignalMessageSize];
  FormatSignalMessage(report, signal, siginfo, true, -1);
  WriteStderr(report, strlen(report));
  base::DumpPCAndStackTraceForSignalHandler(ucontext, base::DebugWriteToStderr, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  static const char kSleeping[] = "Sleeping for you to attach to me.\n";
  for (;;) {
    WriteStderr(kSleeping, sizeof kSleeping - 1);
    poll(nullptr, 0, kLoopPollMillis);
  }
}

namespace {

// A second signal on the failing thread (a fault inside the handler) or a signal of another thread
// while the first one reports.
void HandleRecursiveFailure(int signal, siginfo_t* siginfo, void* ucontext, int32_t tid,
                            int32_t first_tid) {
  sigset_t saved;
  BlockRunInThreadSignal(&saved);
  CallDebugStackTraceHook(ucontext);
  RAW_LOG(ERROR, "Signal %d raised at PC: %p while already in FailureSignalHandler!", signal,
          core::debugging_internal::GetProgramCounter(ucontext));
  if (tid != first_tid) {
    RAW_LOG(ERROR, "tid: %d raised new signal (old_tid: %d)", static_cast<int>(tid),
            static_cast<int>(first_tid));
    RAW_LOG(INFO, "ExecuteFailureCallbacks() safe");
    ExecuteFailureCallbacks(safe_failure_functions, signal, siginfo, ucontext);
    SleepSeconds(static_cast<int64_t>(core::GetFlag(FLAGS_coredump_timeout)) +
                 core::GetFlag(FLAGS_stacktrace_timeout));
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  SetDefaultAction(signal);
  RAW_LOG(ERROR, "Raising %d signal with default behavior", signal);
  raise(signal);
}

// The stack of the reported signal: a fault left to the JVM was saved, its frames are below the
// abort's.
void DumpReportStack(bool deferred, const void* context, void (*writer)(const char*, void*),
                     void* arg) {
  if (deferred) {
    base::DumpPCAndStackTraceOfSavedContext(context, writer, arg);
  } else {
    base::DumpPCAndStackTraceForSignalHandler(context, writer, arg);
  }
}

// A signal sent with kill, tgkill or sigqueue (not the abort a failed check raises) that
// interrupted this thread inside the allocator, holding a lock its allocations wait for. The
// report's allocating steps would wait for that lock until the alarm ended the process by
// SIGABRT; the sender (a supervisor stopping the program) is owed a prompt end by its own
// signal. A crash there keeps every step and the alarm: its report is worth the wait.
bool SentWhileHoldingAllocatorLock(int signal, const siginfo_t* siginfo) {
  if (signal == SIGABRT || siginfo == nullptr || siginfo->si_code > 0) return false;
  return &PCMalloc_Internal_CurrentThreadHoldsAllocatorLock != nullptr &&
         PCMalloc_Internal_CurrentThreadHoldsAllocatorLock();
}

bool IsFaultSignal(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

// A fault signal that reached this handler through the JVM's handler, which hands on what it does
// not recognise: left to the JVM, which writes its fatal-error report (hs_err_pidN.log and the
// banner) and then aborts; the abort's report here then names this fault. Ending the process now
// would lose the JVM's report. True when the signal was left to the JVM.
bool LeaveToOwner(int signal, siginfo_t* siginfo, void* ucontext, int32_t tid) {
  if (!IsFaultSignal(signal) || siginfo == nullptr || ucontext == nullptr) return false;
  if (failed_tid.load(std::memory_order_acquire) != -1) return false;
  // The JVM handed the same thread's fault on again although it had been left to it: report here
  // rather than loop.
  if (DeferredFaultOf(tid) != nullptr) return false;
  if (!base::internal::LeaveFatalSignalToOwner(signal)) return false;
  int slot = 0;
  for (; slot < kDeferredFaults; ++slot) {
    int32_t expected = 0;
    if (deferred_faults[slot].tid.compare_exchange_strong(expected, tid,
                                                          std::memory_order_acq_rel)) {
      break;
    }
  }
  if (slot < kDeferredFaults) {
    DeferredFault& fault = deferred_faults[slot];
    fault.signal = signal;
    fault.cpu = sched_getcpu();
    memcpy(&fault.siginfo, siginfo, sizeof fault.siginfo);
    memcpy(&fault.ucontext, ucontext, sizeof fault.ucontext);
    const auto* uc = static_cast<const ucontext_t*>(ucontext);
    if (uc->uc_mcontext.fpregs != nullptr) {
      memcpy(&fault.fpregs, uc->uc_mcontext.fpregs, sizeof fault.fpregs);
      fault.ucontext.uc_mcontext.fpregs = &fault.fpregs;
    }
    fault.recorded.store(true, std::memory_order_release);
    int none = -1;
    first_deferred_fault.compare_exchange_strong(none, slot, std::memory_order_acq_rel);
  }
  if (!deferred_status_written.exchange(true, std::memory_order_acq_rel)) {
    // The JVM ends by _exit instead of abort when it is told not to dump core: the status then
    // comes from here alone.
    char status[64];
    snprintf(status, sizeof status, "Killed by signal %d!", signal);
    base::TaskStatus::CreateStatusFile(status, false);
  }
  static const char kLeft[] =
      "*** Fatal signal left to the JVM's error report; this process's report follows its "
      "abort ***\n";
  WriteStderr(kLeft, sizeof kLeft - 1);
  // The JVM's handler, entered again with this signal's own information and context, now finds
  // the default action stored and reports the fault as it happened; it does not return.
  struct sigaction owner = {};
  if (base::internal::SystemSigaction(signal, nullptr, &owner) == 0 &&
      (owner.sa_flags & SA_SIGINFO) != 0 && owner.sa_sigaction != FailureSignalHandler &&
      owner.sa_handler != SIG_DFL && owner.sa_handler != SIG_IGN) {
    owner.sa_sigaction(signal, siginfo, ucontext);
  }
  if (siginfo->si_code <= 0) {
    // Sent rather than caused by an instruction: the same signal comes again, pending until the
    // interrupted code resumes, when the JVM's handler sees it as before.
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, signal);
    pthread_sigmask(SIG_BLOCK, &self, nullptr);
    syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, signal, siginfo);
  }
  // A fault comes again when the faulting instruction runs again on return.
  return true;
}

}  // namespace

void FailureSignalHandler(int signal, siginfo_t* siginfo, void* ucontext) {
  const int32_t tid = CurrentTid();
  if (LeaveToOwner(signal, siginfo, ucontext, tid)) return;
  int32_t expected = -1;
  if (!failed_tid.compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) {
    HandleRecursiveFailure(signal, siginfo, ucontext, tid, expected);
    return;
  }
  // The abort that ends the JVM's report of a fault left to it reports that fault.
  DeferredFault* const fault = signal == SIGABRT ? DeferredFaultToReport(tid) : nullptr;
  const bool deferred = fault != nullptr;
  const int report_signal = deferred ? fault->signal : signal;
  siginfo_t* const report_info = deferred ? &fault->siginfo : siginfo;
  void* const report_context = deferred ? &fault->ucontext : ucontext;
  const int32_t report_tid = deferred ? fault->tid.load() : tid;
  const int cpu = deferred ? fault->cpu : sched_getcpu();
  InvokeDebugger(kFailureSignalHandlerName);

  const bool alarm_on_failure = core::GetFlag(FLAGS_alarm_on_failure);
  const int64_t base_alarm =
      base::internal::BaseAlarmSeconds(core::GetFlag(FLAGS_dump_stack_frames_limit));
  if (alarm_on_failure) {
    alarm(0);
    struct sigaction action = ActionFor(SIGALRM, ImmediateAbortSignalHandler);
    base::internal::SystemSigaction(SIGALRM, &action, nullptr);
    ArmAlarm(base_alarm);
  }

  // A JVM whose own error report ends in the abort that brought us here still times that report
  // (-XX:ErrorLogTimeout, 120 s by default): when the time is up it interrupts the reporting
  // thread, this one, with SIGILL, whose JVM handler then parks the thread for ever, and aborts on
  // its own thread. A core or thread dump that outlasted it never finished: the process stayed
  // until the alarm, without its logs. The interrupt waits here, and is dropped before the end.
  sigset_t report_interrupt;
  sigemptyset(&report_interrupt);
  sigaddset(&report_interrupt, SIGILL);
  pthread_sigmask(SIG_BLOCK, &report_interrupt, nullptr);
  sigset_t saved;
  BlockRunInThreadSignal(&saved);

  const bool quiet = signal == SIGABRT && core::log_internal::SetSuppressSigabortTrace(false) &&
                     !deferred;
  CallDebugStackTraceHook(report_context);
  char report[kSignalMessageSize];
  FormatSignalMessageOf(report, report_signal, report_info, !quiet, cpu, report_tid);
  WriteStderr(report, strlen(report));
  // The reported thread's Java frames can only be walked on that thread.
  const bool on_reported_thread = report_tid == tid;
  if (!quiet) {
    DumpReportStack(deferred, report_context, base::DebugWriteToStderr, nullptr);
    if (on_reported_thread) {
      base::internal::WriteJavaFrames(report_context, base::DebugWriteToStderr, nullptr);
    }
  }
  if (deferred) {
    char aborted[kSignalMessageSize];
    snprintf(aborted, sizeof aborted,
             "*** The JVM reported it first and then aborted (SIGABRT on TID %d) ***\n",
             static_cast<int>(tid));
    WriteStderr(aborted, strlen(aborted));
  }

  RAW_LOG(INFO, "ExecuteFailureCallbacks() safe");
  ExecuteFailureCallbacks(safe_failure_functions, report_signal, report_info, report_context);

  RAW_LOG(INFO, "FailureSignalHandler(): starting unsafe phase");
  core::Mutex::InternalAttemptToUseMutexInFatalSignalHandler();
  base::internal::CallUserSpaceCoreDumper(report_signal, report_info, report_context, report_tid,
                                          base_alarm);

  // The status goes out before anything that may allocate: a handler stopped by the alarm in a
  // later step (the allocator's lock held by the interrupted code) still leaves it. A fatal log
  // message that the abort follows is the better reason and stays.
  if (!base::TaskStatus::HasFatalMessage()) {
    char status[64];
    snprintf(status, sizeof status, "Killed by signal %d!", report_signal);
    base::TaskStatus::CreateStatusFile(status, false);
  }

  base_logging::FlushLogFilesUnsafe(0);
  const bool skip_allocating_steps = SentWhileHoldingAllocatorLock(signal, siginfo);
  if (skip_allocating_steps) {
    RAW_LOG(ERROR, "Signal %d came while this thread held the allocator's lock: the report's log "
            "records, registers, thread stacks and failure callbacks are left out", signal);
  }
  if (!skip_allocating_steps && core::StderrThreshold() > core::LogSeverity::kInfo) {
    core::ScopedStderrThreshold no_stderr(static_cast<core::LogSeverity>(1000));
    if (quiet) FormatSignalMessageOf(report, SIGABRT, siginfo, true, cpu, tid);
    LOG(ERROR) << report;
    std::string stack;
    DumpReportStack(deferred, report_context, AppendToString, &stack);
    if (on_reported_thread) base::internal::WriteJavaFrames(report_context, AppendToString, &stack);
    // A deep stack (a few hundred Java frames) is longer than one record holds.
    base::ForEachLogRecordPiece(
        stack, [](std::string_view piece, void*) { LOG(ERROR) << piece; }, nullptr);
  }

  if (!skip_allocating_steps && !core::GetFlag(FLAGS_suppress_failure_output)) {
    std::string registers;
    base::DumpRegisterContext(report_context, AppendToString, &registers);
    LOG(WARNING) << registers;
    if (!quiet && report_context != nullptr) {
      std::string contents;
      DumpStackContentsOf(report_signal, report_info, report_context, AppendToString, &contents);
      LOG(WARNING) << contents;
    }
    if (alarm_on_failure) ArmAlarm(base_alarm + core::GetFlag(FLAGS_stacktrace_timeout));
    if (thread_stack_dumper != nullptr) thread_stack_dumper(report_context);
    if (alarm_on_failure) ArmAlarm(base_alarm);
    base_logging::FlushLogFilesUnsafe(0);
  }

  if (!skip_allocating_steps) {
    RAW_LOG(INFO, "ExecuteFailureCallbacks() unsafe");
    ExecuteFailureCallbacks(failure_functions, report_signal, report_info, report_context);
  }

  base_logging::logging_internal::ReprintFatalMessage();
  base_logging::FlushLogFilesUnsafe(0);

  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (core::GetFlag(FLAGS_test_indicate_sighandler_done)) {
    static const char kDone[] = "Signal handler completed\n";
    WriteStderr(kDone, sizeof kDone - 1);
  }

  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, signal);
  pthread_sigmask(SIG_BLOCK, &self, nullptr);
  // No interrupt is left pending for the return from this handler.
  if (signal != SIGILL) {
    const struct timespec no_wait = {0, 0};
    while (sigtimedwait(&report_interrupt, nullptr, &no_wait) > 0) {
    }
  }
  SetDefaultAction(signal);
  RAW_LOG(ERROR, "Raising signal %d with default behavior", signal);
  // Only now: the report's files above were written by paths relative to where we were.
  base::internal::EnterKernelCoreDirectory();
  raise(signal);
  // The first process of a PID namespace (a container's) is not ended by a signal of its own
  // whose action is the default: the kernel drops it, and the process would run on after its
  // report. A fault comes again at its instruction on return, and then ends even that process;
  // a signal that was sent does not come again.
  if (getpid() == 1 && siginfo != nullptr && siginfo->si_code <= 0) {
    RAW_LOG(ERROR, "The first process of a PID namespace ignores its own signal %d: exiting with "
            "status %d", signal, 128 + signal);
    _exit(128 + signal);
  }
  RAW_LOG(INFO, "FailureSignalHandler() exiting");
}

namespace base {

bool ProcessIsDying() { return process_is_dying.load(std::memory_order_acquire); }

void SignalThatProcessIsDying() { process_is_dying.store(true, std::memory_order_release); }

namespace internal {

int32_t FailedTid() { return failed_tid.load(std::memory_order_acquire); }

int64_t BaseAlarmSeconds(int64_t dump_stack_frames_limit) {
  return (dump_stack_frames_limit + 9) / 10 + 3;
}

void DumpStackContents(uintptr_t sp, uintptr_t probe, uintptr_t low, uintptr_t high,
                       void (*writer)(const char* text, void* arg), void* arg) {
  char buf[kSignalMessageSize];
  uintptr_t start = sp - kProbeWindowBytes;
  if (sp % 8 != 0) {
    snprintf(buf, sizeof buf, "WARNING: mis-aligned stack: %p\n", reinterpret_cast<void*>(start));
    writer(buf, arg);
    start &= ~static_cast<uintptr_t>(7);
  }
  const long page = sysconf(_SC_PAGESIZE);
  if (low > probe && low - probe < static_cast<uintptr_t>(page) + kOverflowSlackBytes) {
    char stars[kBannerStars + 2];
    memset(stars, '*', kBannerStars);
    stars[kBannerStars] = '\n';
    stars[kBannerStars + 1] = '\0';
    writer(stars, arg);
    snprintf(buf, sizeof buf, "STACK OVERFLOW DETECTED in operation on %p\n",
             reinterpret_cast<void*>(probe));
    writer(buf, arg);
    writer("See \"Crash reports\" in the README on stack overflows.\n", arg);
    writer(stars, arg);
  }
  writer("--- Stack contents: ---\n", arg);
  snprintf(buf, sizeof buf, "  --- Stack boundaries: [%p, %p) --- (%zuKiB)\n",
           reinterpret_cast<void*>(low), reinterpret_cast<void*>(high + 8),
           static_cast<size_t>((high + 8 - low) / 1024));
  writer(buf, arg);
  int remaining = kStackContentWords + 16;
  uintptr_t address = start > low ? start : low;
  bool stop = false;
  while (!stop && remaining >= 5) {
    size_t used = static_cast<size_t>(snprintf(buf, sizeof buf, "  0x%0*lx:", 16,
                                               static_cast<unsigned long>(address)));
    for (int i = 0; i < 4 && remaining > 0; ++i, --remaining, address += 8) {
      if (address < low || address > high) {
        stop = true;
        break;
      }
      used += static_cast<size_t>(
          snprintf(buf + used, sizeof buf - used, " 0x%0*lx", 16,
                   ReadStackWord(address)));
    }
    snprintf(buf + used, sizeof buf - used, "\n");
    writer(buf, arg);
  }
}

int SystemSigaction(int signal, const struct sigaction* action, struct sigaction* old) {
  return __sigaction(signal, action, old);
}

}  // namespace internal
}  // namespace base
