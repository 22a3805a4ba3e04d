#include "zuraradi/java/launcher/launcher_main.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/init_vornel.h"
#include "base/init_vornel_flags.h"
#include "core/debugging/leak_check.h"
#include "core/flags/reflection.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/match.h"
#include "core/strings/str_cat.h"
#include "tech/internal/env/client/process_state.h"
#include "zuraradi/java/launcher/arguments.h"
#include "zuraradi/java/launcher/flag_checker.h"
#include "zuraradi/java/launcher/internal/launcher_common.h"
#include "zuraradi/java/launcher/jar_handler.h"
#include "zuraradi/java/launcher/launcher.h"
#include "zuraradi/java/launcher/launcher_impl.h"
#include "zuraradi/java/launcher/logging_arguments.h"
#include "zuraradi/java/launcher/signal_interception.h"
#include "zuraradi/java/launcher/image_release.h"
#include "zuraradi/java/launcher/stack_release.h"

namespace {

// Set once when the leak checker must stay quiet; read by the checker.
bool kLsanIsOff = false;

constexpr char kSpawnHelperName[] = "jspawnhelper";
constexpr char kHelpHint[] =
    "If you want the Java binary's --help, please rerun with the arguments \"run --help\" or "
    "\"--helpfull\"\n";

// Whether `path` may be executed in place of this process: a regular file with the execute
// permission. Anything else runs in this process as an ordinary jar.
bool IsExecutableRegularFile(const std::string& path) {
  return zuraradi_java_launcher::internal::IsRegularFile(path) && access(path.c_str(), X_OK) == 0;
}

// Whether a native argument of `args` names no flag of this program, so that start-up's flag
// parsing would refuse it. "--" and arguments that are no option name nothing.
bool NamesUnknownFlag(const zuraradi_java_launcher::internal::Arguments& args) {
  for (int i = 1; i < args.native_argc(); ++i) {
    std::string_view name = args.native_argv()[i];
    if (!core::StartsWith(name, "-")) continue;
    name.remove_prefix(core::StartsWith(name, "--") ? 2 : 1);
    name = name.substr(0, name.find('='));
    if (name.empty() || core::FindCommandLineFlag(name) != nullptr) continue;
    // The usage requests, which flag parsing answers without flags of their names.
    if (core::StartsWith(name, "help") || name == "version" || name == "only_check_args") continue;
    if (core::StartsWith(name, "no") && core::FindCommandLineFlag(name.substr(2)) != nullptr) {
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" int __lsan_is_turned_off() { return kLsanIsOff ? 1 : 0; }

namespace zuraradi_java_launcher {

using internal::Arguments;
using internal::FlagChecker;
using internal::JarHandler;

void Main(int argc, char** argv) {
  if (argc >= 1 && strcmp(argv[0], kSpawnHelperName) == 0) {
    using SpawnFn = int (*)(int, char**);
    auto spawn = reinterpret_cast<SpawnFn>(dlsym(RTLD_DEFAULT, "JDK_spawn_process"));
    if (spawn == nullptr) LOG(QFATAL) << "Failed to find JDK_spawn_process";
    spawn(argc, argv);
    return;
  }
  LauncherMain launcher;
  launcher.RunInitVornel(argc, argv);
  launcher.InvokeVM();
}

LauncherMain::LauncherMain() : impl_(new internal::LauncherMainImpl) {}

LauncherMain::~LauncherMain() = default;

void LauncherMain::RunInitVornel(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  InterceptSignals();
  internal::IgnoreSigpipeUntilJvm();
  // Without arguments there is no program path to examine: ends like a missing program.
  if (argc < 1 || argv[0] == nullptr) internal::StartUpError("Error: No java program specified.");

  // The path the program was executed by names the file to examine (argv[0] may be anything).
  char** exec_argv = argv;
  std::vector<char*> argv_copy;
  const auto* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (execfn != nullptr && strcmp(execfn, argv[0]) != 0) {
    argv_copy.assign(argv, argv + argc);
    argv_copy[0] = const_cast<char*>(execfn);
    argv_copy.push_back(nullptr);
    exec_argv = argv_copy.data();
  }

  // A file cut short inside the launcher's own image would fault where the image is read.
  uint64_t image_end = 0, file_size = 0;
  if (JarHandler::ElfImageExtent(exec_argv[0], &image_end, &file_size) && file_size < image_end) {
    internal::StartUpError(core::StrCat(exec_argv[0], " is cut short: the file has ", file_size,
                                        " bytes, the launcher image in it ", image_end));
  }

  const bool tz_was_set = getenv("TZ") != nullptr;
  if (!tz_was_set) setenv("TZ", "", 1);

  {
    JarHandler self(exec_argv[0]);
    if (self.IsExecutableJar()) {
      impl_->modules_offset = self.ManifestValueFor("jdk-lib-modules-offset");
      impl_->modules_size = self.ManifestValueFor("jdk-lib-modules-size");
      impl_->hermetic_java_home = self.ManifestValueFor("hermetic-java-home");
      impl_->main_class = {self.MainClass(), internal::kEncodingUtf8};
      impl_->deploy_jar_mode = true;
      args_.reset(Arguments::ProcessJarExecArguments(argc, exec_argv));
      // The archive named by the sorted arguments is this very file, whose manifest is at hand.
      args_->RememberSharedArchiveOffset(self.ManifestValueFor("jsa-offset"));
      if (args_->hermetic_disabled()) {
        if (!impl_->modules_offset.empty()) LOG(INFO) << "Hermetic Java is disabled.";
      } else {
        impl_->hermetic_java = !impl_->modules_offset.empty();
      }
    } else {
      const std::string path = exec_argv[0];
      // A program its user may run but not read (mode 711) has no archive to read: say why.
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const int unreadable = fd < 0 ? errno : 0;
      if (fd >= 0) close(fd);
      const std::string missing_or_corrupt =
          unreadable != 0 ? "The Java application archive appended to " + path +
                                " cannot be read: " + strerror(unreadable)
                          : "The Java application archive appended to " + path +
                                " is missing or corrupt";
      // Bytes after the image that are no readable zip: the archive is damaged, whatever the
      // command line says.
      const bool appended = JarHandler::HasBytesAfterElfImage(path);
      if (appended && !self.IsZip()) internal::StartUpError(missing_or_corrupt);
      // A file it cannot read holds an archive when it is larger than the running image: its
      // arguments are the program's then, and no class-name or "no java program" error may hide
      // the reason (an option the launcher and the JDK answer alone, `-version`, is still
      // answered). Started without arguments, as a packed program is, whether an archive is
      // there does not matter: "no java program" would hide the reason too.
      struct stat file_stat;
      const bool answered_alone = argc == 2 && FlagChecker().EarlyExitFlag(exec_argv[1]);
      const bool unreadable_archive =
          unreadable != 0 && !answered_alone && stat(path.c_str(), &file_stat) == 0 &&
          static_cast<uint64_t>(file_stat.st_size) > JarHandler::RunningImageEnd();
      if (unreadable != 0 && (argc < 2 || unreadable_archive)) {
        internal::StartUpError(missing_or_corrupt);
      }
      // An archive without a main class cannot run, as the JDK's launcher says of such a jar.
      if (appended && self.ManifestValueFor("main-class").empty()) {
        internal::StartUpError("no main manifest attribute, in " + path);
      }
      args_.reset(Arguments::ProcessLauncherArguments(argc, exec_argv));
      // A deploy archive's command line on a launcher without one ("run" where a class name
      // stands, or native flags this program does not know): the archive is missing, which no
      // class-name or flag error would tell.
      if (args_->classname() == internal::kRunWord || NamesUnknownFlag(*args_)) {
        internal::StartUpError(missing_or_corrupt);
      }
      const bool has_program = !args_->jar_file().empty() || args_->HasClassname();
      if (has_program && args_->early_exit().mode == 0) {
        std::string candidate;
        if (!args_->jar_file().empty()) {
          JarHandler jar(args_->jar_file());
          if (jar.IsExecutableJar() && IsExecutableRegularFile(args_->jar_file())) {
            candidate = args_->jar_file();
          }
        } else {
          CHECK(args_->HasClassname()) << "args_->HasClassname()";
          for (const std::string& path : args_->deploy_jar_candidates()) {
            JarHandler jar(path);
            if (jar.IsExecutableJar() && IsExecutableRegularFile(path)) {
              candidate = path;
              break;
            }
          }
        }
        if (!candidate.empty()) {
          if (args_->reexec_allowed()) {
            // Logged at verbosity 2 only: before start-up a record goes to the user's standard
            // error.
            char** new_argv = internal::RearrangeArgvForExec(candidate, argc, exec_argv);
            // The archive's own start reads the zone, as its JVM does: it gets the environment
            // as the user gave it.
            if (!tz_was_set) unsetenv("TZ");
            fflush(stdout);
            fflush(stderr);
            internal::RestoreSigpipe();
            execv(candidate.c_str(), new_argv);
            PLOG(FATAL) << "execv()";
          }
          VLOG(2) << "Vornel3 executable deploy jar found, suppressing exec: " << candidate;
        }
      }
    }
    if (!tz_was_set) unsetenv("TZ");

    args_->MaybeCopyJavaArgvCppFlagsToCppArgv();
    if (argc >= 2 && strcmp(exec_argv[1], "--help") == 0) puts(kHelpHint);

    // The start-up sequence may remove the flags it parses: it gets copies of the native arguments.
    int native_argc = args_->native_argc();
    std::vector<char*> native_argv(args_->native_argv(), args_->native_argv() + native_argc);
    native_argv.push_back(nullptr);
    char** native_argv_data = native_argv.data();
    InitVornel(native_argv[0], &native_argc, &native_argv_data, true);
  }

  const tech::env::ProcessState* envelope = tech::env::ProcessState::get();
  if (envelope->IsEnvelopeAttached()) {
    args_->vm_args()->AddOption(
        ("-Dcom.vornel.tech.envelope.uds_path=" + envelope->GetUdsPath()).c_str(), -1);
  }

  if (core::LeakCheckerIsActive() && getenv("UNITTEST_ON_TESK") != nullptr) {
    LOG(WARNING) << "Cancelled heap leak checker: JVM whitelist fails on Wrenk";
    kLsanIsOff = true;
  }
}

void LauncherMain::InvokeVM() {
  if (!core::GetFlag(FLAGS_install_signal_handlers)) {
    LOG(INFO) << "You can safely remove --noinstall_signal_handlers. The launcher arbitrates the "
                 "signal handlers of the JVM and of native code itself (see the Java launcher in "
                 "README.md).";
  }
  JvmOptions* options = args_->vm_args();
  args_->AddJavaProperties();
  options->PostProcess(&Arguments::ClasspathTransformer);
  args_->SetAgentOptions();
  if (core::GetFlag(FLAGS_use_adaptable_heap_sizing)) {
    options->AddLauncherOption("-XX:+G1UseMutatorUtilization", 0);
    options->AddLauncherOption("-XX:G1MaxMutatorUtilizationPercent=95", 1);
  }
  internal::MutateLoggingArguments(options);
  args_->SetUpSharedArchiveOptions();
  if (impl_->deploy_jar_mode && impl_->hermetic_java) {
    args_->AddHermeticJDKOption(args_->native_argv()[0], impl_->modules_offset,
                                impl_->modules_size, impl_->hermetic_java_home);
  }

  JNIEnv* env = nullptr;
  impl_->LaunchOrDie(options, &env);
  PrintVersionAndHelp(env);
  SetUpMainClass();
  args_->MaybeRemoveCppOnlyFlagsFromJavaArgv(env);
  Arguments::LoadNativeCodeDeps(env);
  Launcher::DetachCurrentThread(Launcher::GetJvm());
  // This thread runs no Java code from here on: the stack pages that the JVM's overflow checks
  // wrote below its frames while it did go back to the system.
  internal::ReleaseStackBelowCaller();
  // Nor does the launcher's start-up code run again: the executable's pages it alone read go back
  // too (what the application's run reaches of them is mapped again from the file).
  internal::ReleaseProgramImagePages();
  RunJavaMainInJVMThread();
  Launcher::Shutdown();
  internal::LauncherMainImpl::RunnerTerminationHooks();
  VLOG(2) << "Successfully exited JVM.";
}

namespace internal {

JvmLaunchPluginRunner* LauncherMainImpl::jvm_launch_plugin_runner_ = nullptr;
core::Mutex LauncherMainImpl::runner_lock_;

void LauncherMainImpl::LaunchOrDie(JvmOptions* options, JNIEnv** env) {
  CHECK(jvm_launch_plugin_runner_ == nullptr) << "Jvm plugins already created.";
  jvm_launch_plugin_runner_ = new JvmLaunchPluginRunner;
  jvm_launch_plugin_runner_->InitializePreJvmLaunch();
  JniResult launched;
  launched.status = Launcher::Launch(options, env, deploy_jar_mode && hermetic_java);
  CheckSuccess(launched);
  jvm_launch_plugin_runner_->InitializePostJvmLaunch();
  core::MutexLock lock(&runner_lock_);
  if (atexit(&LauncherMainImpl::RunnerTerminationHooks) != 0) {
    LOG(WARNING) << "Failed to register termination hooks.";
  }
}

void LauncherMainImpl::CheckSuccess(const JniResult& result) {
  switch (result.status) {
    case JniResult::kOk:
      return;
    case JniResult::kLoadFailed:
      LOG(QFATAL) << "JVM failed to load.";
      return;
    case JniResult::kCreateFailed:
      LOG(QFATAL) << "JVM failed to start.";
      return;
    case JniResult::kNoEnv:
      LOG(FATAL) << "JVM thread not attached.";
      return;
    case 4:
    case 5:
      LOG(FATAL) << "Unreachable";
      return;
    case JniResult::kJavaException:
      // The JVM handed the exception to the main thread's uncaught-exception handler when the
      // thread left it.
      ShutdownLauncher();
      exit(1);
    default:
      return;
  }
}

void LauncherMainImpl::ShutdownLauncher() {
  Launcher::Shutdown();
  RunnerTerminationHooks();
}

void LauncherMainImpl::RunnerTerminationHooks() {
  core::MutexLock lock(&runner_lock_);
  if (jvm_launch_plugin_runner_ == nullptr) return;
  jvm_launch_plugin_runner_->TerminatePostJvmShutdown();
  delete jvm_launch_plugin_runner_;
  jvm_launch_plugin_runner_ = nullptr;
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
