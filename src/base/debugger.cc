/*
 * Starts a configured debugger command on this process and waits for it to attach. Setting the
 * flag checks the command and copies it into a fixed buffer under a spin lock; InvokeDebugger
 * copies it out again or, for the failure signal handler, falls back to an environment variable.
 * InvokeDebuggerWithCommand then forks: the child expands the % tokens and execs a shell, while
 * the parent learns through a pipe whether the exec worked, may stop itself, and polls until a
 * debugger is attached or the child has ended.
 */
#include "base/debugger.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/build_data.h"
#include "base/failure_signal_handler.h"
#include "base/proc_maps.h"
#include "base/stack_trace_dump.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/str_split.h"

namespace {

using base::internal::kDebuggerCommandSize;

// Doubles as an allowed token and as a switch: a command containing this text is started without
// waiting for the attach.
constexpr char kNoWaitMarker[] = "INVOKE_DEBUGGER_WAIT_FOR_ATTACH=0";
constexpr int kReattachSeconds = 60;
constexpr int kAttachPollMillis = 100;
constexpr size_t kProcExeExtraBytes = 10;  // "/proc/" and "/exe"

constinit core::base_internal::SpinLock debugger_lock;
// Zero-initialized, so it reads as "no command" until the flag is set.
char debugger_command[kDebuggerCommandSize];  // guarded by debugger_lock

constexpr std::string_view kAllowedTokens[] = {
    "--rollout", "--norollout", "--justification_required", "--nojustification_required",
    kNoWaitMarker, "zuvo_native_agent/zuvo_native_agent",
};
// Names accepted before an equals sign. --rollout and --justification_required are in both lists,
// since they may appear bare or with a value.
constexpr std::string_view kAllowedKeys[] = {
    "--rollout", "--attach_pid", "--project_id", "--min_num_tasks", "--suggest_location",
    "--max_condition_cost", "--max_snapshot_bytes", "--debuglet_controller",
    "--job_percent_enabled", "--debuggee_description", "--max_explored_objects",
    "--agent_memory_limit_mb", "--justification_required", "--native_debuglet_assist",
    "--justification_validation_required",
};

template <size_t N>
bool OneOf(std::string_view text, const std::string_view (&list)[N]) {
  for (std::string_view item : list) {
    if (item == text) return true;
  }
  return false;
}

// Strips one pair of enclosing double quotes, then checks the characters. The command goes to
// /bin/sh, so characters such as $, ; and backquote are refused; % is accepted because tokens like
// %p are expanded later. An empty value passes.
bool AllowedValue(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    strchr("%_:-./", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

bool UnderVerifiableTask() {
  // The variable only has to exist; an empty value counts as well.
  return BuildData::IsVerifiable() && getenv("TESK_TASK_HANDLE") != nullptr;
}

void OnDebuggerCommandUpdate() {
  const std::string cmd = core::GetFlag(FLAGS_debugger_command);
  // Checked before the copy, so a refused command does not reach the buffer that InvokeDebugger
  // reads.
  if (!cmd.empty() && UnderVerifiableTask() &&
      !base::internal::DebuggerCommandFollowsAllowedPattern(cmd)) {
    LOG(QFATAL) << "Check failed: cmd.empty() || !BuildData::IsVerifiable() || "
                   "getenv(\"TESK_TASK_HANDLE\") == nullptr || "
                   "base::internal::DebuggerCommandFollowsAllowedPattern(cmd) "
                << "--debugger_command is not allowed when running verifiable "
                << "binaries on tesk, except in limited Vespr Debugger cases.";
  }
  core::base_internal::SpinLockHolder hold(&debugger_lock);
  // Strictly less, to leave room for the terminator that the copy includes.
  CHECK(cmd.size() < sizeof(debugger_command));
  memcpy(debugger_command, cmd.c_str(), cmd.size() + 1);
}

}  // namespace

CORE_FLAG(std::string, debugger_command, "",
          "Run given command when InvokeDebugger() is called, or a fatal signal is delivered. The "
          "command is passed to /bin/sh with -c. The following token substitutions are done "
          "before invoking the shell: %f => executable name; %p => process id; %% => % (percent "
          "sign). %w is replaced by the caller (InitVornel or FailureSignalHandler), and the "
          "executable's name is /proc/PID/exe. See \"Crash reports\" in the README for what the "
          "process does meanwhile.")
    .OnUpdate(&OnDebuggerCommandUpdate);

extern "C" void InvokeDebugger(const char* invoker_name) {
  CHECK(invoker_name != nullptr);
  // A private copy lets the lock go before the fork and the possibly long wait.
  char command[kDebuggerCommandSize];
  {
    core::base_internal::SpinLockHolder hold(&debugger_lock);
    snprintf(command, sizeof command, "%s", debugger_command);
  }
  if (command[0] != '\0') {
    InvokeDebuggerWithCommand(invoker_name, command);
    return;
  }
  // Compares addresses, not text: the caller must pass kFailureSignalHandlerName itself, as an
  // equal string stored elsewhere returns here.
  if (invoker_name != kFailureSignalHandlerName) return;
  const char* on_failure = getenv("VORNEL_DEBUG_ON_FAILURE");
  if (on_failure == nullptr || *on_failure == '\0') return;
  // A command from the environment has not been through the pattern check made on the flag, so it
  // is refused outright here.
  if (UnderVerifiableTask()) {
    RAW_LOG(ERROR,
            "Not invoking debugger command because we are running as a verifiable build in tesk.");
    return;
  }
  // The doubled signs leave literal tokens for the later expansion: "gdb" becomes "gdb %f %p", and
  // for process 1234 "gdb /proc/1234/exe 1234".
  snprintf(command, sizeof command, "%s %%f %%p", on_failure);
  InvokeDebuggerWithCommand(kFailureSignalHandlerName, command);
}

void InvokeDebuggerWithCommand(const char* invoker_name, const char* command) {
  RAW_LOG(INFO, "Starting debugger with command: %s", command);
  // Taken before the fork, so that the child substitutes the parent's id and not its own.
  const pid_t pid = getpid();
  const bool wait_for_attach = strstr(command, kNoWaitMarker) == nullptr;
  // The child reports a failure before its exec through this pipe; a successful exec closes it.
  int exec_report[2] = {-1, -1};
  // Close-on-exec makes a successful exec look like end of file to the parent. If the pipe cannot
  // be made, both ends stay -1 and the exec is assumed to have worked.
  if (wait_for_attach && pipe2(exec_report, O_CLOEXEC) != 0) exec_report[0] = exec_report[1] = -1;
  const pid_t child = fork();
  if (child < 0) {
    perror("fork (debugger)");
    if (exec_report[0] >= 0) close(exec_report[0]);
    if (exec_report[1] >= 0) close(exec_report[1]);
    return;
  }
  if (child == 0) {
    if (exec_report[0] >= 0) close(exec_report[0]);
    char pid_text[16];
    snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(pid));
    // Expansion works in place and relies on a buffer of exactly this size.
    char expanded[kDebuggerCommandSize];
    snprintf(expanded, sizeof expanded, "%s", command);
    if (base::internal::ExpandDebuggerCommand(expanded, pid_text, invoker_name)) {
      execl("/bin/sh", "/bin/sh", "-c", expanded, static_cast<char*>(nullptr));
      perror("exec (debugger)");
    }
    if (exec_report[1] >= 0) {
      const char failed = 1;
      (void)!write(exec_report[1], &failed, 1);
    }
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent.
    _exit(1);
  }
  if (!wait_for_attach) {
    RAW_LOG(INFO, "Not waiting for debugger to attach");
    return;
  }
  bool exec_started = true;
  if (exec_report[0] >= 0) {
    // The parent's own write end must be closed first, or the read below would not see end of file
    // after a successful exec.
    close(exec_report[1]);
    char byte;
    ssize_t n;
    do {
      n = read(exec_report[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    // End of file means the exec happened; a byte received or a read error counts as failure.
    exec_started = n == 0;
    close(exec_report[0]);
  }
  // Stopped, the process waits for the debugger (or a person) to continue it; only worth it when
  // a debugger was really started.
  if (exec_started && !isatty(STDIN_FILENO)) kill(pid, SIGSTOP);
  bool attached = false;
  for (;;) {
    // Has to start at 0: if waitpid fails with -1 it leaves this untouched, and the loop then ends
    // without the re-attach pause.
    int status = 0;
    const pid_t result = waitpid(child, &status, WNOHANG);
    if (VLOG_IS_ON(1)) {
      RAW_LOG(INFO, "child_id %d, exit_status %d", static_cast<int>(result), status);
    }
    if (result != 0) {
      if (status != 0) {
        char text[256];
        // The printed value is the raw wait status, so a debugger that exits with code 1 shows as
        // 256.
        snprintf(text, sizeof text,
                 "Debugger (pid=%d) exited with status=%d\nYou have %d seconds to re-attach to "
                 "pid=%d\n",
                 static_cast<int>(child), status, kReattachSeconds, static_cast<int>(pid));
        base::DebugWriteToStderr(text, nullptr);
        sleep(kReattachSeconds);
      }
      break;
    }
    // With no descriptors to watch, this is a plain 100 ms pause.
    poll(nullptr, 0, kAttachPollMillis);
    attached = attached || IsDebuggerAttached();
    if (VLOG_IS_ON(1)) RAW_LOG(INFO, "done %d", attached ? 1 : 0);
    if (attached) break;
  }
  RAW_LOG(INFO, "Debugger attached");
}

namespace base {
namespace internal {

// Pieces must match a whole allowed token or be key=value with a listed key. "--attach_pid=%p"
// passes, while "gdb" has no equals sign and is refused. An empty command passes.
bool DebuggerCommandFollowsAllowedPattern(std::string_view command) {
  for (std::string_view piece : core::StrSplit(command, ' ')) {
    if (piece.empty() || OneOf(piece, kAllowedTokens)) continue;
    const size_t equals = piece.find('=');
    // Exactly one equals sign is required. The no-wait marker contains one too but was already
    // accepted as a whole token.
    if (equals == std::string_view::npos ||
        piece.find('=', equals + 1) != std::string_view::npos) {
      return false;
    }
    if (!OneOf(piece.substr(0, equals), kAllowedKeys)) return false;
    if (!AllowedValue(piece.substr(equals + 1))) return false;
  }
  return true;
}

// Replaces tokens in place, so `command` must be a buffer of kDebuggerCommandSize bytes. On false
// it may be left partly expanded and should not be run.
bool ExpandDebuggerCommand(char* command, const char* pid, const char* invoker_name) {
  constexpr size_t kLimit = kDebuggerCommandSize - 1;
  size_t length = strlen(command);
  for (size_t i = 0; i < length;) {
    if (command[i] != '%') {
      ++i;
      continue;
    }
    // i is below length, so this reads at worst the terminator, which is the trailing % case.
    const char token = command[i + 1];
    char inserted[64];
    const char* insert = inserted;
    size_t insert_length = 0;
    switch (token) {
      case '\0':
        fprintf(stderr, "Unexpected trailing '%%'\n");
        return false;
      case '%':
        insert = "%";
        insert_length = 1;
        break;
      case 'f':
        if (i + strlen(pid) + kProcExeExtraBytes > kLimit) return false;
        snprintf(inserted, sizeof inserted, "/proc/%s/exe", pid);
        insert_length = strlen(inserted);
        break;
      case 'p':
        insert = pid;
        insert_length = strlen(pid);
        break;
      case 'w':
        insert = invoker_name;
        insert_length = strlen(invoker_name);
        break;
      default:
        fprintf(stderr, "Unknown token '%%%c'\n", token);
        return false;
    }
    if (i + insert_length > kLimit) return false;
    // Length of the text after the two-character token. For "gdb %p x" and pid 1234, i is 4 and
    // rest is 8 - 6 = 2, so the new length is 4 + 4 + 2 = 10.
    const size_t rest = length - (i + 2);
    // The text after the token moves too; a result that does not fit is refused, not cut.
    if (i + insert_length + rest > kLimit) return false;
    // The tail moves first, since a longer insertion would overwrite it; the extra byte carries
    // the terminator along.
    memmove(command + i + insert_length, command + i + 2, rest + 1);
    memcpy(command + i, insert, insert_length);
    length = i + insert_length + rest;
    // Steps past the % that "%%" leaves behind, so "%%p" ends as a literal %p and not as the
    // process id.
    ++i;
  }
  return true;
}

}  // namespace internal
}  // namespace base
