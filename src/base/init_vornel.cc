/*
 * Takes a process from its first instruction in main to a configured state, in one fixed sequence
 * that RealInitVornel drives. Flag parsing comes before logging, logging before the help and
 * version exit, and process-wide settings such as nice level, user and page locking before the
 * registered initialisers run. The helpers ahead of it each handle one step, reading flags and
 * logging as they go. Progress is kept in a single state variable under a spin lock, which moves
 * from before to during to after and lets other code ask how far start-up has come.
 */
#include "base/init_vornel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "base/build_data.h"
#include "base/change_root_and_user.h"
#include "base/init_vornel_flags.h"
#include "base/internal/startup_hooks.h"
#include "base/logging.h"
#include "base/mlock_flags.h"
#include "base/proc_maps.h"
#include "base/process_flags.h"
#include "base/resource.h"
#include "base/syslog_util.h"
#include "base/vornel_initializer.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"
#include "core/base/internal/strerror.h"
#include "core/debugging/symbolize.h"
#include "core/flags/flag.h"
#include "core/flags/internal/usage.h"
#include "core/flags/usage.h"
#include "core/log/check.h"
#include "core/log/internal/globals.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/log.h"
#include "core/time/clock.h"
#include "core/time/time_zone.h"

VORNEL_DEFINE_string(uid, "nobody",
                     "If root, switch to this user id (or empty-string not to switch)");
VORNEL_DEFINE_string(gid, "=uid",
                     "If root, switch to this group id (matches --uid unless overridden)");
VORNEL_DEFINE_int32(nice_priority_level, 0, "Nice priority level of the program");
VORNEL_DEFINE_bool(syslog_on_start, true,
                   "syslog() on program start-up.  We collect these logs to identify used (vs "
                   "obsolete) binaries");
VORNEL_DEFINE_string(data_version, "", "Data version of the server");
VORNEL_DEFINE_int32(temp_bad_calls_before_init_vornel_returns_action, 3,
                    "What to do when an operation that needs InitVornel() to have finished runs "
                    "before it has: 0 ignore, 1 log at INFO, 2 log at ERROR, 3 die.");
VORNEL_DEFINE_int32(temp_grandfathered_bad_calls_before_init_vornel_returns_action, -1,
                    "The same for operations on the allow-lists; -1 means the allow-list entry's "
                    "own action.");

namespace {

// The start-up state, with a spin lock of its own.
core::base_internal::SpinLock init_vornel_state_lock;
base::internal::InitVornelState init_vornel_state = base::internal::BEFORE_INIT_VORNEL;

// True only while start-up requires the marker module of the same name.
bool doing_command_line_flags_parsing = false;
bool after_command_line_flags_parsing = false;

// Filled from what std::set_terminate returns; while it is null, VornelTerminateHandler goes
// straight to abort().
std::terminate_handler previous_terminate_handler = nullptr;

// Quiets start-up only: RealInitVornel sets the flag back to false near its end, after the last
// call to this.
bool Silent() { return core::GetFlag(FLAGS_silent_init); }

void ApplyNiceLevel() {
  const int level = FLAGS_nice_priority_level;
  if (level == 0) return;
  // nice() returns the new nice value, so -1 can be a success: from 0, a level of -1 returns -1
  // with errno untouched. Clearing errno first is what tells that apart from a failure.
  errno = 0;
  if (nice(level) == -1 && errno != 0) {
    const int err = errno;
    LOG(FATAL) << "Error : " << core::base_internal::StrError(err) << "\n"
               << "Could not change the nice priority level by " << level;
  }
  if (!Silent()) LOG(INFO) << "Changed the nice priority level by " << level;
}

// The flag wins over the VORNEL_MLOCK_HINT environment variable, which is consulted only when the
// flag is empty. Whatever is settled on is written back, so later readers of the flag see the
// style in force. An invalid style is logged and treated as empty rather than ending the process;
// empty and "none" match no branch below and lock nothing.
void ApplyMlockStyle() {
  std::string style = core::GetFlag(FLAGS_mlock_style);
  if (style.empty()) {
    const char* hint = getenv("VORNEL_MLOCK_HINT");
    if (hint != nullptr && *hint != '\0') {
      style = hint;
      core::SetFlag(&FLAGS_mlock_style, style);
    }
  }
  if (!base::internal::IsValidMlockStyle(style)) {
    LOG(ERROR) << "invalid mlock_style value: must be '', 'none', 'startup', "
               << "'all', 'executable', 'executable-all', or 'executable-hot', "
               << " not: '" << style << "'";
    style.clear();
    core::SetFlag(&FLAGS_mlock_style, style);
  }
  int mlockall_flags = 0;
  if (style == "startup") {
    mlockall_flags = MCL_CURRENT;
  } else if (style == "all") {
    // MCL_CURRENT covers pages mapped now; MCL_FUTURE adds each later mapping, so memory allocated
    // after start-up is locked too.
    mlockall_flags = MCL_CURRENT | MCL_FUTURE;
  } else if (style == "executable" || style == "executable-hot") {
    base::LockHotExecutablePages(nullptr);
  } else if (style == "executable-all") {
    base::LockAllExecutablePages(nullptr);
  }
  // Zero means the style needs no mlockall(), either because it locks nothing or because the
  // executable's pages were handled above. A failure is logged and start-up goes on.
  if (mlockall_flags != 0 && mlockall(mlockall_flags) != 0) {
    PLOG(ERROR) << "mlockall() failed";
  }
}

void LogProcessLines() {
  LOG(INFO) << "Process id " << getpid();
  std::string cwd;
  if (!base::GetCurrentWorkingDirectory(&cwd)) {
    PLOG(WARNING) << "getcwd() failed";
    cwd.clear();
  }
  LOG(INFO) << "Current working directory " << cwd;
  const core::TimeZone local(core::time_internal::tzdb::local_time_zone());
  LOG(INFO) << "Current timezone is "
            << core::FormatTime("%Z (currently UTC %Ez)", core::Now(), local);
  // Reads as "<timestamp> at <build info> as <target> for <platform>", with the client and label
  // added only when the build stamped them.
  std::string build =
      std::string(BuildData::Timestamp()) + " at " + std::string(BuildData::BuildInfo()) + " as " +
      std::string(BuildData::TargetName()) + " for " + std::string(BuildData::VPlatform());
  if (!BuildData::ClientInfo().empty()) build += " from " + std::string(BuildData::ClientInfo());
  LOG(INFO) << build;
  if (!BuildData::BuildLabel().empty()) LOG(INFO) << "Build label: " << BuildData::BuildLabel();
  LOG(INFO) << "Build tool: " << BuildData::BuildTool();
  LOG(INFO) << "Build target: " << BuildData::BuildTarget();
  LOG(INFO) << "Command line arguments:";
  const std::vector<std::string>& args = base::GetArgvs();
  for (size_t i = 0; i < args.size(); ++i) {
    LOG(INFO) << "argv[" << i << "]: '" << args[i] << "'";
  }
}

void SendStartupSyslog() {
  ToolLogProtoMap record;
  std::string log_path;
  // The first non-empty name wins, so the invocation name is used only when the build stamps give
  // none.
  for (std::string_view candidate :
       {BuildData::TargetName(), BuildData::BuildDepotPath(), BuildData::BuildTarget(),
        std::string_view(base::ProgramInvocationName())}) {
    if (!candidate.empty()) {
      log_path = std::string(candidate);
      break;
    }
  }
  ToolLogProtoMapInsert(&record, "log_path", log_path);
  ToolLogProtoMapInsert(&record, "build_timestamp", BuildData::TimestampAsInt());
  // Every argument is inserted under the same key, in command-line order.
  for (const std::string& arg : base::GetArgvs()) ToolLogProtoMapInsert(&record, "argv", arg);
  SyslogOnStart(record);
}

void SetInitVornelState(base::internal::InitVornelState state) {
  core::base_internal::SpinLockHolder hold(&init_vornel_state_lock);
  init_vornel_state = state;
}

}  // namespace

// The check passes only inside the short window in which RealInitVornel raises the flag around its
// own Require(). If the body is first run from anywhere else, the process ends.
REGISTER_MODULE_INITIALIZER(command_line_flags_parsing, {
  CHECK(doing_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): InitVornel does it "
         "for you.";
});
REGISTER_MODULE_INITIALIZER(command_line_flags_parsed, {
  CHECK(after_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): InitVornel does it "
         "for you.";
});

namespace base {
namespace internal {

InitVornelState GetInitVornelState() {
  core::base_internal::SpinLockHolder hold(&init_vornel_state_lock);
  return init_vornel_state;
}

}  // namespace internal
}  // namespace base

void RegisterCpuProfiler() {}

void VornelTerminateHandler() {
  base::DebugWriteToStderr("Unhandled exception:\n", nullptr);
  // The C++ runtime's frames between here and the throw keep no frame pointers.
  base::DumpStackTraceByCallFrameInfo(1, &base::DebugWriteToStderr, nullptr);
  // The stack is already printed, so the SIGABRT that follows should not print another trace.
  core::log_internal::SetSuppressSigabortTrace(true);
  // The replaced handler normally does not return; abort() covers a null one and one that does.
  if (previous_terminate_handler != nullptr) previous_terminate_handler();
  abort();
}

// Works upwards from 0, because open() hands out the lowest free number. With 0 open and 1 closed,
// open() returns 1 and the descriptor is simply kept.
void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Only EBADF means closed; a descriptor that answers is left as it is.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd`: the loop has already filled the lower ones.
    const int opened = open("/dev/null", O_RDWR);
    // Reached only if something else took the number in between. A failed open() gives -1, which
    // also skips this.
    if (opened > fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void InitVornel(const char* usage, int* argc, char*** argv, bool remove_flags) {
  RealInitVornel(usage, argc, argv, remove_flags, true);
}

void RealInitVornel(const char* usage, int* argc, char*** argv, bool remove_flags,
                    bool change_root_and_user) {
  using base::internal::BEFORE_INIT_VORNEL;
  OpenClosedStandardDescriptors();
  libunwind_init_main_stack_limits();
  // Needs argv[0] to exist, and reads it before flag parsing may rewrite argv.
  core::InitializeSymbolizer((*argv)[0]);
  core_vornel::InitFlags();
  msg_vornel::InitMsgFlags();

  base::internal::InitVornelState previous_init_vornel_state;
  {
    // The old state is read and the new one written under one hold of the lock, so of two calls
    // only one can see BEFORE_INIT_VORNEL. The check waits until the lock is released, since
    // GetInitVornelState() takes the same lock and could not be called from the failure path
    // otherwise.
    core::base_internal::SpinLockHolder hold(&init_vornel_state_lock);
    previous_init_vornel_state = init_vornel_state;
    init_vornel_state = base::internal::DURING_INIT_VORNEL;
  }
  CHECK_EQ(previous_init_vornel_state, BEFORE_INIT_VORNEL);

  if (usage != nullptr && *usage != '\0') core::SetProgramUsageMessage(usage);
  base::internal::StartUpWallTimer();

  const char* test_tmpdir = getenv("TEST_TMPDIR");
  // Set before parsing, so a datadir given on the command line still overrides it.
  if (test_tmpdir != nullptr && *test_tmpdir != '\0') SetCommandLineOption("datadir", test_tmpdir);

  doing_command_line_flags_parsing = true;
  vornel_initializer_module_command_line_flags_parsing.Require();
  doing_command_line_flags_parsing = false;

  // Help flags are left for HandleUsageFlags below, once logging is up.
  ParseCommandLineNonHelpFlags(argc, argv, remove_flags);

  base_logging::logging_internal::SetLoggingFlagsParsed();
  base_raw_log::raw_log_internal::InstallVornel3Hooks();
  // The returned action is held back and run at the very end, after the state says start-up is
  // done.
  const base_logging::FinishingAction finish = base_logging::Initialize();

  core::flags_internal::MaybeExit(
      core::flags_internal::HandleUsageFlags(stdout, core::ProgramUsageMessage()));

  InvokeDebugger("InitVornel");

  after_command_line_flags_parsing = true;
  vornel_initializer_module_command_line_flags_parsed.Require();
  after_command_line_flags_parsing = false;

  const std::string kernel_version = base::internal::GetKernelVersionString();
  if (!Silent()) LOG(INFO) << kernel_version;

  // Comes before the user switch because raising priority with a negative level usually needs
  // root.
  ApplyNiceLevel();
  if (change_root_and_user) ChangeRootAndUser();
  ApplyMlockStyle();
  if (!Silent()) LogProcessLines();

  SaveCoreLimit();
  previous_terminate_handler = std::set_terminate(&VornelTerminateHandler);
  InstallSignalHandlers();
  core::log_internal::FlushLogSinks();

  // Skips only the data remapping; the program text is still handled further down.
  if (HeapLeakCheckerIsActive()) {
    RAW_LOG(WARNING, "HeapLeakChecker is active; not remapping data into hugepages.");
  } else {
    if (base::UseAutomaticHugepageData()) SetCommandLineOption("hugepage_data", "true");
    program_image_remapper::RemapDataInHugePages();
  }
  dunmerrick::api::base::rcu::DomainInit();
  RegisterCpuProfiler();
  ProfileHandlerRegisterThread();
  base::internal::InitResourceLimits();

  // Initialisers run with flags, logging, user and signal handlers in place, but
  // GetInitVornelState() still reports DURING_INIT_VORNEL to them.
  VornelInitializer::RunInitializers(VornelInitializer::StaticString(),
                                     VORNEL_INITIALIZER_INTERNAL_TYPE);

  if (base::UseAutomaticHugepageText()) SetCommandLineOption("hugepage_text", "true");
  program_image_remapper::ReloadElfTextInHugePages();
  base::LockBuildID();

  if (FLAGS_syslog_on_start) SendStartupSyslog();
  HeapLeakCheckerInternalInitStart();
  if (!Silent() && HeapLeakCheckerIsActive()) {
    LOG(WARNING) << "Heap leak checker is active -- Performance may suffer";
  }
  core::SetFlag(&FLAGS_silent_init, false);
  // Published before the finishing action and the state report, so both already see start-up as
  // complete.
  SetInitVornelState(base::internal::AFTER_INIT_VORNEL);
  if (finish != nullptr) finish();
  base::process_state::ReportChange(base::process_state::kInitVornelDone, nullptr);
}
