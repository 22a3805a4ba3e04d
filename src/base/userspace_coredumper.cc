// The failure-time core dumper and the core limit saved at start-up; see the header.
#include "base/userspace_coredumper.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/coredump.h"
#include "base/failure_signal_handler.h"
#include "base/internal/startup_hooks.h"
#include "base/log_file.h"
#include "base/proc_maps.h"
#include "base/signal_handler_install.h"
#include "base/syslog_util.h"
#include "base/commandlineflags.h"
#include "core/base/internal/call_once.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"
#include "core/flags/marshalling.h"
#include "core/log/internal/log_message.h"

namespace {

// The core path the failure path builds: 64 characters and the NUL.
constexpr size_t kCorePathBufferSize = PATH_MAX;
constexpr uint64_t kBytesPerMegabyte = 1048576;
constexpr size_t kCoreDumpParametersSize = 112;
// The failure record: facility local1, severity error; the pointer fields' width.
constexpr int kCoreDumpSyslogPriority = 139;
constexpr int kPointerFieldWidth = 18;
constexpr size_t kCoreDumpSyslogBytes = 256;
constexpr size_t kFaultAddressTextBytes = 64;

// A boolean environment default in the flag syntax; true when unset. A value that does not parse
// ends the process.
bool CoredumpEnvDefault(const char* name) {
  const char* val = getenv(name);
  bool dflt = true;
  if (val == nullptr) return dflt;
  std::string err;
  if (!core::flags_internal::CoreParseFlag(val, &dflt, &err)) {
    CORE_INTERNAL_LOG(FATAL, "Check core::ParseFlag(val, &dflt, &err) failed: " + err);
  }
  return dflt;
}

// The pattern as the signal handler reads it, guarded by coredumper_pattern_lock; a pattern
// too long for it is kept cut, and marked so, for the failure to say that no core was written.
constinit core::base_internal::SpinLock coredumper_pattern_lock;
char coredumper_pattern[PATH_MAX];
bool coredumper_pattern_cut = false;

struct rlimit g_saved_core_limit = {RLIM_INFINITY, RLIM_INFINITY};
std::atomic<bool> no_core_on_error{false};

void OnCoredumperPatternUpdate();

// Where the kernel's core of the re-raised signal should land when no core of our own was
// written: the failure's core directory, entered only just before the re-raise so that the
// report's relative paths (log and status directories) still mean what they meant. Empty: stay.
char kernel_core_dir[PATH_MAX];

// The program's invocation name for the failure record, saved once the record is asked for.
core::once_flag argv0_once;
char argv0[PATH_MAX];

void OnSyslogOnCoreDumpUpdate();

}  // namespace

CORE_FLAG(bool, userspace_coredumper, CoredumpEnvDefault("VORNEL_ALLOW_USERSPACE_COREDUMPS"),
          "Use the userspace coredumper on SEGV and some other signals. This allows thread state "
          "to be captured in the core file, encodes the thread id in the core filename,  and "
          "ensures correct exit codes in case of SIGBUS.");
CORE_FLAG(std::string, userspace_coredumper_pattern, "@core",
          "Where the userspace coredumper writes a core: a path (directory and file name), in "
          "which '%p' inserts the failing thread's id and '%%' a percent sign; the expanded path "
          "must be shorter than PATH_MAX (4096) characters, or no core is written. A path with "
          "a '/' is taken as it is (a relative one from the working directory at failure time); "
          "a name without one goes into the first usable "
          "logging directory (--log_dir). A value beginning with '@' names a UNIX socket in the "
          "abstract namespace (the name after the '@') of a core-collecting service; when no "
          "such service listens, the core is written as with an empty value, which writes the "
          "file 'core' (or 'core.<tid>' with --userspace_coredumper_file_includes_pid) into "
          "the logging directory. So the default, '@core', writes the file 'core' into the "
          "logging directory unless a service listens on the abstract socket 'core'. Where each "
          "core went is printed on standard error.")
    .OnUpdate(&OnCoredumperPatternUpdate);
CORE_FLAG(bool, userspace_coredumper_file_includes_pid, false,
          "Include the process/thread ID as a suffix on core files. Has no effect if "
          "--userspace_coredumper_pattern is specified. This flag is now deprecated. Instead, "
          "just set --userspace_coredumper_pattern=core.%p");
CORE_FLAG(int32_t, userspace_coredumper_limit_mb, -1,
          "The maximum size core file that the userspace coredumper may write out, measured in "
          "megabytes. -1 implies that getrlimit() should be obeyed; if getrlimit() returns 0, no "
          "core file will be written regardless of this setting.");
CORE_FLAG(uint64_t, userspace_coredumper_max_dirty_bytes, 0,
          "If non-zero, fdatasync() will be called every x bytes to limit the number of dirty "
          "pages while writing. This significantly slows down the speed of the dump (since we "
          "have to wait for the disk), but prevents a large jump in the number of dirty pages, "
          "helping to guard against swap storms on a stressed machine (or cgroup).");
CORE_FLAG(bool, allow_kernel_coredumps, CoredumpEnvDefault("VORNEL_ALLOW_KERNEL_COREDUMPS"),
          "Allow kernel coredumps. Kernel coredumps can cause machines to hang for several "
          "minutes in production. Use this flag to disable kernel coredumps, but allow userspace "
          "coredumps.");
CORE_FLAG(bool, syslog_on_core_dump, false,
          "Syslog to local1.* when process aborts due to signal")
    .OnUpdate(&OnSyslogOnCoreDumpUpdate);

namespace {

void OnCoredumperPatternUpdate() {
  const std::string pattern = core::GetFlag(FLAGS_userspace_coredumper_pattern);
  const bool cut = pattern.size() >= sizeof coredumper_pattern;
  const size_t kept = cut ? sizeof coredumper_pattern - 1 : pattern.size();
  core::base_internal::SpinLockHolder hold(&coredumper_pattern_lock);
  memcpy(coredumper_pattern, pattern.data(), kept);
  coredumper_pattern[kept] = '\0';
  coredumper_pattern_cut = cut;
}

void OnSyslogOnCoreDumpUpdate() {
  if (!core::GetFlag(FLAGS_syslog_on_core_dump)) return;
  core::call_once(argv0_once, [] {
    const char* name = base::ProgramInvocationName();
    if (name == nullptr) return;
    const size_t n = strnlen(name, sizeof argv0 - 1);
    memcpy(argv0, name, n);
    argv0[n] = '\0';
  });
}

// The name of a signal that the failure record reports, or null.
const char* CoreDumpSyslogSignalName(int signal) {
  switch (signal) {
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGSEGV: return "SIGSEGV";
    default: return nullptr;
  }
}

// Sends "<139>program: caught SIGxxx @ PC: ... [pid/uid], dumping core" to the system log.
void SyslogCoreDump(int signal, const siginfo_t* siginfo, const void* ucontext) {
  const char* signal_name = CoreDumpSyslogSignalName(signal);
  if (signal_name == nullptr) return;
  const void* pc = nullptr;
  if (ucontext != nullptr) {
    pc = reinterpret_cast<const void*>(
        static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);
  }
  char fault_address[kFaultAddressTextBytes] = "";
  if (siginfo != nullptr && (signal == SIGBUS || signal == SIGSEGV)) {
    snprintf(fault_address, sizeof fault_address, " (addr: %*p)", kPointerFieldWidth,
             siginfo->si_addr);
  }
  const char* slash = strrchr(argv0, '/');
  const char* program = slash != nullptr ? slash + 1 : argv0;
  char record[kCoreDumpSyslogBytes];
  // A long program name cuts the record at its fixed size.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
  snprintf(record, sizeof record, "<%d>%s: caught %s @ PC: %*p%s [%d/%d], dumping core",
           kCoreDumpSyslogPriority, program, signal_name, kPointerFieldWidth, pc, fault_address,
           static_cast<int>(getpid()), static_cast<int>(getuid()));
#pragma GCC diagnostic pop
  SendSyslog(record, true);
}

// Copies the pattern into `out` (PATH_MAX bytes); false when the flag's value was cut to fit.
bool CopyPattern(char* out) {
  core::base_internal::SpinLockHolder hold(&coredumper_pattern_lock);
  memcpy(out, coredumper_pattern, strlen(coredumper_pattern) + 1);
  return !coredumper_pattern_cut;
}

// A failed socket connection: this and every later failure write files.
void ClearPattern() {
  core::base_internal::SpinLockHolder hold(&coredumper_pattern_lock);
  coredumper_pattern[0] = '\0';
  coredumper_pattern_cut = false;
}

void ZeroCoreLimit() {
  const struct rlimit zero = {0, 0};
  setrlimit(RLIMIT_CORE, &zero);
}

// Appends the decimal `value` at `*at`, keeping room for the NUL in [path, end).
// False when the digits were cut to fit.
bool AppendDecimal(uint64_t value, char* path, size_t length, size_t* at) {
  char digits[24];
  const int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  for (int i = 0; i < n; ++i) {
    if (*at + 1 >= length) return false;
    path[(*at)++] = digits[i];
  }
  return true;
}

// The directory for a core path without "/": the first logging directory that opens as one and
// that the process may write, as the log files take the first one they can be made in (a TMPDIR
// the process may only read sends them on to /tmp). Where none may be written, the first that
// opens, so that the line saying no core was written names a directory and its reason.
const char* FirstUsableLoggingDirectory() {
  const char* first_open = nullptr;
  for (const std::string& dir : base_logging::logging_internal::LoggingDirectoriesUnsafe()) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    const bool writable = faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
    close(fd);
    if (writable) return dir.c_str();
    if (first_open == nullptr) first_open = dir.c_str();
  }
  return first_open;
}

// The length of `dir` without its trailing slashes, so that a file's name joins it with one (the
// logging directories end in "/", "/tmp/"); 0 for "/" itself.
size_t DirectoryLength(const char* dir) {
  size_t length = strlen(dir);
  while (length > 0 && dir[length - 1] == '/') --length;
  return length;
}

// `path` past its leading "./" components ("." alone gives ""), so that a relative path joins the
// working directory without them ("--log_dir=." names "/home/u/core", not "/home/u/./core").
const char* SkipCurrentDirectory(const char* path) {
  while (path[0] == '.' && (path[1] == '/' || path[1] == '\0')) {
    ++path;
    while (path[0] == '/') ++path;
  }
  return path;
}

// One line on standard error saying where the core went: the socket's name, or the file's path
// made absolute. Its parts go out in one writev, so that a record another thread writes meanwhile
// cannot land inside the line (each part can be as long as a path: too long together for one
// buffer on a signal stack). Async-signal-safe.
void SayWhereCoreWent(const char* dir, const char* name) {
  struct iovec parts[7];
  int count = 0;
  auto add_part = [&parts, &count](const char* text, size_t length) {
    parts[count].iov_base = const_cast<char*>(text);
    parts[count].iov_len = length;
    ++count;
  };
  auto add = [&add_part](const char* text) { add_part(text, strlen(text)); };
  char cwd[PATH_MAX] = "";
  if (name[0] == '@') {
    add("Core dump sent to the core-collecting socket ");
  } else {
    // An empty directory is the root's: the pattern "/core.%p" split at its only slash.
    const bool absolute = dir != nullptr && (dir[0] == '/' || dir[0] == '\0');
    if (!absolute) {
      if (syscall(SYS_getcwd, cwd, sizeof cwd) < 0) cwd[0] = '\0';
      if (dir != nullptr) {
        dir = SkipCurrentDirectory(dir);
        if (dir[0] == '\0') dir = nullptr;
      }
    }
    add("Core dump written to ");
    if (cwd[0] != '\0') {
      add_part(cwd, DirectoryLength(cwd));
      add("/");
    }
    if (dir != nullptr) {
      add_part(dir, DirectoryLength(dir));
      add("/");
    }
  }
  add(name);
  add("\n");
  const int saved_errno = errno;
  syscall(SYS_writev, STDERR_FILENO, parts, count);
  errno = saved_errno;
}

// Whether the process may trace others whatever their marks (CAP_SYS_PTRACE in its effective
// set): the kernel's not-dumpable mark then keeps the writer from nothing.
bool MayTraceAnyProcess() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective & CAP_TO_MASK(CAP_SYS_PTRACE)) != 0;
}

// The errno a system-call filter answers ptrace with (EPERM, ENOSYS, ...), or 0 where ptrace
// runs: a request about a process the caller does not trace, itself, then fails with ESRCH.
int PtraceRefusal() {
  const int saved_errno = errno;
  const long r = syscall(SYS_ptrace, PTRACE_PEEKUSER, getpid(), 0, 0);
  const int err = r == -1 && errno != ESRCH ? errno : 0;
  errno = saved_errno;
  return err;
}

// "No core dump written: <where>: <reason>" on standard error. A process under a tracer
// (gdb, strace) refuses the writer's attach to its threads with EPERM, which says nothing of
// <where>: the tracer is named then. A system-call filter that refuses ptrace (a container's or a
// service manager's) does the same, whatever errno it answers with: that errno is the reason, and
// the filter is named. A process the kernel marked not dumpable keeps the writer
// from its /proc entries (the thread listing's set-up fails, ECHILD) or from its threads
// (EPERM, EACCES), unless it may trace any process: that is said instead.
void SayNoCoreWritten(const char* where, int err) {
  const char* reason = strerrordesc_np(err);
  char traced[160] = "";
  const pid_t tracer = err == EPERM ? TracerPid() : 0;
  const int refusal = err == EPERM && tracer == 0 ? PtraceRefusal() : 0;
  if (tracer != 0) {
    snprintf(traced, sizeof traced,
             " (the process is traced by PID %d, which keeps the writer from its threads)",
             static_cast<int>(tracer));
  } else if (refusal != 0) {
    reason = strerrordesc_np(refusal);
    snprintf(traced, sizeof traced, "%s",
             " (a system-call filter answers ptrace so, which keeps the writer from its threads)");
  } else if ((err == EPERM || err == EACCES || err == ECHILD) &&
             prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && !MayTraceAnyProcess()) {
    reason = strerrordesc_np(EPERM);
    snprintf(traced, sizeof traced, "%s",
             " (the process is not dumpable, as one started with file capabilities or a "
             "set-user-ID bit is, which keeps the writer from its threads)");
  }
  char line[PATH_MAX + 256];
  snprintf(line, sizeof line, "No core dump written: %s: %s%s\n", where,
           reason != nullptr ? reason : "Unknown error", traced);
  core::raw_log_internal::AsyncSignalSafeWriteToStderr(line, strlen(line));
}

}  // namespace

void SaveCoreLimit() {
  getrlimit(RLIMIT_CORE, &g_saved_core_limit);
  if (!core::GetFlag(FLAGS_allow_kernel_coredumps)) {
    struct rlimit lowered = g_saved_core_limit;
    lowered.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &lowered);
  }
}

namespace base {
namespace internal {

struct rlimit SavedCoreLimit() { return g_saved_core_limit; }

uint64_t UserspaceCoreLimitBytes(const struct rlimit& limit, int32_t limit_mb) {
  if (limit_mb != -1 && limit.rlim_cur != 0) {
    // In 64 bits: a limit of 2048 MiB or more would overflow an int.
    return static_cast<uint64_t>(static_cast<int64_t>(limit_mb)) * kBytesPerMegabyte;
  }
  return limit.rlim_cur;
}

bool DetermineUserspaceCorefilePath(int32_t tid, char* path, size_t length) {
  char pattern[PATH_MAX];
  const bool pattern_whole = CopyPattern(pattern);
  if (pattern[0] != '\0') {
    size_t at = 0;
    bool whole = pattern_whole;
    for (const char* p = pattern; *p != '\0'; ++p) {
      if (at + 1 >= length) {
        whole = false;
        break;
      }
      if (*p != '%') {
        path[at++] = *p;
        continue;
      }
      const char next = *++p;
      if (next == '\0') break;
      if (next == 'p') {
        if (!AppendDecimal(static_cast<uint32_t>(tid), path, length, &at)) whole = false;
      } else if (next == '%') {
        path[at++] = '%';
      }
    }
    if (length > 0) path[at] = '\0';
    return whole;
  }
  if (length <= 4) {
    RAW_LOG(FATAL, "Check %s failed: %s", "corefile_path_len > 4", "corefile_path_len too small");
  }
  if (core::GetFlag(FLAGS_userspace_coredumper_file_includes_pid)) {
    snprintf(path, length, "core.%05u", static_cast<unsigned>(tid));
  } else {
    snprintf(path, length, "core");
  }
  return true;
}

namespace {

// Writes the core, or prepares for the kernel's: every step of the failure but the record.
void DumpCoreForFailure(int signal, void* ucontext, int32_t tid, int64_t base_alarm_seconds) {
  kernel_core_dir[0] = '\0';
  if (no_core_on_error.load(std::memory_order_acquire)) {
    RAW_LOG(INFO, "Core dump has been disabled.");
    ZeroCoreLimit();
    return;
  }
  const bool userspace = core::GetFlag(FLAGS_userspace_coredumper);
  int socket_fd = -1;
  if (userspace) {
    char pattern[PATH_MAX];
    CopyPattern(pattern);
    if (pattern[0] == '@') {
      RAW_LOG(INFO, "Attempting to connect to coredump socket %s", pattern);
      socket_fd = ConnectToCoredumpSocket(pattern);
      if (socket_fd < 0) {
        RAW_LOG(INFO, "Failed to connect to coredump socket %s", pattern);
        ClearPattern();
      }
    }
  }
  if (signal == SIGTERM) no_core_on_error.store(true, std::memory_order_release);

  char path[kCorePathBufferSize];
  // A path cut short names another file, which the core would replace: no core then.
  const bool whole_path = DetermineUserspaceCorefilePath(tid, path, sizeof path);
  const char* dir = nullptr;
  const char* name = path;
  if (char* slash = strrchr(path, '/')) {
    *slash = '\0';  // split in place: the stack may be a signal stack
    dir = path;
    name = slash + 1;
  } else {
    dir = FirstUsableLoggingDirectory();
  }

  if (no_core_on_error.load(std::memory_order_acquire)) {
    if (socket_fd >= 0) close(socket_fd);
    return;
  }
  bool written = false;
  if (userspace) {
    struct rlimit limit;
    if (core::GetFlag(FLAGS_allow_kernel_coredumps)) {
      if (getrlimit(RLIMIT_CORE, &limit) != 0) limit = {RLIM_INFINITY, RLIM_INFINITY};
    } else {
      limit = g_saved_core_limit;
    }
    const uint64_t max_bytes =
        UserspaceCoreLimitBytes(limit, core::GetFlag(FLAGS_userspace_coredumper_limit_mb));
    const bool alarm_on_failure = core::GetFlag(FLAGS_alarm_on_failure);
    if (alarm_on_failure) {
      alarm(static_cast<unsigned>(core::GetFlag(FLAGS_coredump_timeout) + base_alarm_seconds));
    }
    CoreDumpParameters params;
    GetDefaultCoreDumpParametersInternal(&params, kCoreDumpParametersSize);
    SetCoreDumpLimitedByPriority(&params, static_cast<size_t>(max_bytes));
    params.sync_interval = core::GetFlag(FLAGS_userspace_coredumper_max_dirty_bytes);
    params.signal_context = ucontext;
    // Under a limit of 0 no core was to be written: that line alone says so, not the reason a
    // step on the way failed (the thread listing, under a thread or descriptor limit).
    const auto say_not_written = [max_bytes](const char* where, int err) {
      if (max_bytes != 0) SayNoCoreWritten(where, err);
    };
    RAW_LOG(INFO, "Attempting to dump core");
    if (socket_fd >= 0 && name[0] == '@') {
      const int result = WriteCoreDumpToFD(&params, socket_fd);
      const int err = errno;
      RAW_LOG(INFO, "WriteCoreDumpToFD(%d) (%s) returns: %d", socket_fd, name, result);
      written = result != -1;
      if (!written) say_not_written(name, err);
      if (close(socket_fd) != 0 && result == 0) {
        const int close_err = errno;
        RAW_LOG(INFO, "Close of core dump fd failed with errno: %d", close_err);
        written = false;
        say_not_written(name, close_err);
      }
      socket_fd = -1;
    } else {
      char full[PATH_MAX];
      const int n = dir != nullptr ? snprintf(full, sizeof full, "%.*s/%s",
                                              static_cast<int>(DirectoryLength(dir)), dir, name)
                                   : snprintf(full, sizeof full, "%s", name);
      if (!whole_path) {
        RAW_LOG(INFO, "The core file's path is longer than %zu characters", sizeof path - 1);
        say_not_written(full, ENAMETOOLONG);
      } else if (static_cast<size_t>(n) >= sizeof full) {
        RAW_LOG(INFO, "Cannot write core dump because the file name length is too big: %zu",
                static_cast<size_t>(n));
        say_not_written(name, ENAMETOOLONG);
      } else {
        const int result = WriteCoreDumpWith(&params, full);
        const int err = errno;
        RAW_LOG(INFO, "WriteCoreDumpWith(%s) returns: %d", full, result);
        written = result != -1;
        if (!written) say_not_written(full, err);
      }
    }
    // The re-raised signal must not leave a second core written by the kernel.
    if (written) ZeroCoreLimit();
    if (max_bytes == 0) {
      static const char kNoCore[] =
          "No core dump written: the core file size limit is 0 (raise it with ulimit -c)\n";
      core::raw_log_internal::AsyncSignalSafeWriteToStderr(kNoCore, sizeof kNoCore - 1);
    } else if (written) {
      SayWhereCoreWent(dir, name);
    }
    if (alarm_on_failure) alarm(static_cast<unsigned>(base_alarm_seconds));
    if (socket_fd >= 0) close(socket_fd);
  }

  if (!written && dir != nullptr) {
    struct rlimit limit;
    const bool readable = getrlimit(RLIMIT_CORE, &limit) == 0;
    if (!readable || limit.rlim_cur != 0) {
      const size_t n = strnlen(dir, sizeof kernel_core_dir);
      if (n < sizeof kernel_core_dir) memcpy(kernel_core_dir, dir, n + 1);
    }
  }
}

}  // namespace

void CallUserSpaceCoreDumper(int signal, siginfo_t* siginfo, void* ucontext, int32_t tid,
                             int64_t base_alarm_seconds) {
  DumpCoreForFailure(signal, ucontext, tid, base_alarm_seconds);
  if (core::GetFlag(FLAGS_syslog_on_core_dump)) SyslogCoreDump(signal, siginfo, ucontext);
}

void EnterKernelCoreDirectory() {
  if (kernel_core_dir[0] == '\0') return;
  if (chdir(kernel_core_dir) == -1) {
    const int err = errno;
    RAW_LOG(INFO, "Cannot enter %s for the kernel's core: %s", kernel_core_dir,
            strerrordesc_np(err) != nullptr ? strerrordesc_np(err) : "Unknown error");
  }
  kernel_core_dir[0] = '\0';
}

}  // namespace internal
}  // namespace base
