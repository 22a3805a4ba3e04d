/*
 * Sorts a command line into options for the JVM, arguments for the C++ flag parser and arguments
 * for the Java program, and notes which class or archive to run. ProcessLauncherArguments handles
 * a java-style command line, while ProcessJarExecArguments handles an archive that is itself the
 * executable; both ask a FlagChecker what each argument is and then copy the results into arrays
 * the object owns. Afterwards two optional steps can move C++ flags out of the Java arguments, and
 * the copying step has to run before the removing one or the flags are lost. RearrangeArgvForExec
 * links the two forms by rewriting a java-style line into one for an executable archive.
 */
#include "zuraradi/java/launcher/arguments.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "core/flags/commandlineflag.h"
#include "core/debugging/leak_check.h"
#include "core/flags/reflection.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/match.h"
#include "core/strings/numbers.h"
#include "zuraradi/java/launcher/flag_checker.h"
#include "zuraradi/java/launcher/internal/launcher_common.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

using core::StartsWith;

constexpr char kMixProperty[] = "-Dvornel.mix.lang.flags";
// Turning the mixing off needs exactly this text. Any other option that begins with the property
// name turns it on, so the bare property does so too.
constexpr char kMixPropertyOff[] = "-Dvornel.mix.lang.flags=false";
constexpr char kDisableHermetic[] = "-XX:+DisableHermetic";
constexpr size_t kMinDeployCandidateChars = 12;
// Limits the class-path entries looked at, not the archives found: a deploy archive in fourth
// place is not considered even when the first three entries are something else.
constexpr int kMaxDeployCandidates = 3;

// The copy comes from strdup, so it must be released with free, as the destructor does.
char* CopyOrDie(const std::string& text) {
  char* copy = strdup(text.c_str());
  CHECK(copy != nullptr);
  return copy;
}

// The name of a "--name[=value]" argument; empty when the argument has another shape.
std::string_view DoubleDashName(std::string_view arg) {
  if (!StartsWith(arg, "--")) return std::string_view();
  std::string_view rest = arg.substr(2);
  // Without an equals sign, find gives npos and substr keeps the whole rest: "--v=2" and "--v"
  // both yield "v".
  return rest.substr(0, rest.find('='));
}

// When `arg` begins with `prefix`, stores the decimal number after it in `*value` and sets `*given`
// (a malformed number changes neither) and answers true; otherwise false.
bool ReadInt32Option(const char* arg, std::string_view prefix, int32_t* value, bool* given) {
  if (!StartsWith(arg, prefix)) return false;
  int32_t number = 0;
  if (core::numbers_internal::safe_strto32_base(arg + prefix.size(), &number, 10)) {
    *value = number;
    *given = true;
  }
  // True means the prefix matched, not that the number was good. "--startup_profiling_rate=abc" is
  // therefore consumed by the caller, with the rate left as it was and not marked as given.
  return true;
}

// The class path an accepted class-path option names, consuming the next argument when needed.
std::string ClasspathValue(char** argv, int* i) {
  // Call this only for an argument that ClasspathFlag accepted, as the next argument is read
  // without a check. In the form without an equals sign, advancing the caller's index keeps its
  // loop from taking the path for a class name.
  const char* arg = argv[*i];
  const char* equals = strchr(arg, '=');
  if (equals != nullptr) return equals + 1;
  ++*i;
  return argv[*i];
}

// Options whose value is the argument after them.
constexpr const char* kOptionsWithSeparateValue[] = {"-cp", "-classpath", "--class-path", "-jar"};

// The position of the word "run" that ends the launcher's arguments in deploy-archive mode: the
// first one before which every argument is an option or the separate value of one; 0 when there
// is none (then every argument is the program's, such as "-f build.xml run").
int SeparatingRun(int argc, char** argv) {
  // For "-cp x.jar run a", the path at 2 is skipped as the value of -cp and the answer is 3. For
  // "-cp run x", the word run is itself that value, so x is the first plain word and the answer is
  // 0. Zero is free to mean none because index 0 holds the program's own name.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, kRunWord) == 0) return i;
    if (arg[0] != '-') return 0;
    for (const char* option : kOptionsWithSeparateValue) {
      // A following argument that starts with a dash is not skipped but examined as an option in
      // its own right.
      if (strcmp(arg, option) == 0 && i + 1 < argc && argv[i + 1][0] != '-') {
        ++i;
        break;
      }
    }
  }
  return 0;
}

}  // namespace

Arguments::Arguments() : vm_args_(std::make_unique<JvmOptions>()) {}

// The arrays come from calloc and their strings from strdup, so both are released with free. The
// counts must match the live strings, which is why the methods that grow or shrink an array update
// its count as well.
Arguments::~Arguments() {
  for (int32_t i = 0; i < native_argc_; ++i) free(native_argv_[i]);
  free(native_argv_);
  for (int32_t i = 0; i < java_argc_; ++i) free(java_argv_[i]);
  free(java_argv_);
}

// The extra zeroed slot ends the array with a null pointer, as argv arrays do. An array set
// earlier is not released, so this is meant to run once for each object.
void Arguments::SetNativeArgs(const std::vector<std::string>& args) {
  native_argc_ = static_cast<int32_t>(args.size());
  native_argv_ = static_cast<char**>(calloc(args.size() + 1, sizeof(char*)));
  CHECK(native_argv_ != nullptr);
  for (size_t i = 0; i < args.size(); ++i) native_argv_[i] = CopyOrDie(args[i]);
}

// Copies the range from begin up to but not including end. When the two are equal the count is 0
// and the array holds just its closing null.
void Arguments::SetJavaArgs(char** begin, char** end) {
  java_argc_ = static_cast<int32_t>(end - begin);
  java_argv_ = static_cast<char**>(calloc(java_argc_ + 1, sizeof(char*)));
  CHECK(java_argv_ != nullptr);
  for (int32_t i = 0; i < java_argc_; ++i) java_argv_[i] = CopyOrDie(begin[i]);
}

void Arguments::AddVmOption(const char* option, std::vector<std::string>* native_args) {
  // The exact "off" text has to be tested first, since it also begins with the general prefix and
  // would otherwise turn mixing on. When the property is repeated, the last one decides.
  if (strcmp(option, kMixPropertyOff) == 0) {
    mix_lang_flags_ = 0;
  } else if (StartsWith(option, kMixProperty)) {
    mix_lang_flags_ = 1;
  }
  MaybeAddNativeJavaPropertyFlag(option, native_args);
  MaybeSetNmtEnvVar(option);
  // The option reaches the JVM in any case; the steps above only derive extra effects from it.
  vm_args_->AddOption(option, -1);
}

// Reads the form "java [options] Main args" or "java [options] -jar app.jar args". For "java -cp
// a.jar Main x", a.jar becomes a class-path option, Main the class name and x the only Java
// argument. The caller owns the returned object.
Arguments* Arguments::ProcessLauncherArguments(int argc, char** argv) {
  auto* args = new Arguments();
  FlagChecker checker;
  StartupProfilingOptions profiling;
  std::vector<std::string> native_args = {argv[0]};
  const char* env_classpath = getenv("CLASSPATH");
  // Added before any option is read, so that an explicit class path, which comes later in the
  // list, takes precedence over the environment and over the default of the current directory.
  AddVmClasspath(env_classpath != nullptr ? env_classpath : ".", args->vm_args_.get());

  bool reexec_allowed = true;
  std::string last_classpath;
  // Starts at the end of argv, so the Java arguments stay empty unless a class or an archive is
  // found.
  char** java_begin = argv + argc;
  for (int i = 1; i < argc; ++i) {
    CHECK(argv[i] != nullptr) << "*curr_arg != nullptr";
    const char* arg = argv[i];
    // The first argument without a dash is the class, and everything after it belongs to the
    // program even if it looks like an option.
    if (arg[0] != '-') {
      args->classname_ = arg;
      java_begin = argv + i + 1;
      break;
    }
    if (checker.JarFlag(argv + i)) {
      // The archive becomes the class path. Being added last, it takes precedence over any given
      // before it.
      AddVmClasspath(argv[i + 1], args->vm_args_.get());
      args->jar_file_ = FullyQualifiedPathName(argv[i + 1]);
      java_begin = argv + i + 2;
      break;
    }
    if (checker.ClasspathFlag(argv + i)) {
      last_classpath = ClasspathValue(argv, &i);
      AddVmClasspath(last_classpath, args->vm_args_.get());
    } else if (checker.VmFlag(argv + i)) {
      args->AddVmOption(arg, &native_args);
    } else if (checker.EarlyExitFlag(arg)) {
      ProcessEarlyExitOption(arg, &args->early_exit_, args->vm_args_.get(), &native_args);
    } else if (checker.LauncherFlag(arg)) {
      // Handled here and not in ProcessLauncherOption, because it changes how this command line
      // may be run and not a JVM or profiling setting.
      if (strcmp(arg, "-Xno-exec-jar") == 0) {
        reexec_allowed = false;
      } else {
        ProcessLauncherOption(arg, args->vm_args_.get(), &profiling);
      }
    } else {
      // What no check claims is passed on as a C++ flag and not rejected at this point.
      native_args.push_back(arg);
    }
  }
  // Must follow the loop, because it looks through all the collected native arguments, and must
  // precede SetNativeArgs, which copies them.
  profiling.HandleStartupProfiling(&native_args);

  // An option that only prints something and exits, such as -version, needs no program.
  if (args->classname_.empty() && args->jar_file_.empty() && !args->early_exit_.AnyRecorded()) {
    StartUpError("Error: No java program specified.");
  }
  args->SetNativeArgs(native_args);
  args->SetJavaArgs(java_begin, argv + argc);

  // Deploy archives named early on an explicit class path may be re-executed in place of this one.
  size_t start = 0;
  for (int n = 0; n < kMaxDeployCandidates && !last_classpath.empty(); ++n) {
    // With "a.jar:b.jar" the first colon is at 5, so the first entry is "a.jar" and the next
    // search starts at 6. The last entry has no colon after it, and the npos length then takes the
    // rest of the string.
    size_t end = last_classpath.find(':', start);
    std::string entry =
        last_classpath.substr(start, end == std::string::npos ? end : end - start);
    if (entry.size() >= kMinDeployCandidateChars && core::EndsWith(entry, kDeploySuffix)) {
      args->deploy_jar_candidates_.push_back(entry);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  args->classname_encoding_ = kEncodingPlatform;
  args->reexec_allowed_ = reexec_allowed;
  args->hermetic_disabled_ = false;
  return args;
}

// Reads the command line of an executable archive, where argv[0] is both the program and the
// application. With a separating "run", as in "app --v=2 run x", options come before it and Java
// arguments after it. Without one, a single early-exit option is obeyed, and in any other case
// every argument goes to Java untouched. The caller owns the returned object.
Arguments* Arguments::ProcessJarExecArguments(int argc, char** argv) {
  auto* args = new Arguments();
  FlagChecker checker;
  StartupProfilingOptions profiling;
  std::vector<std::string> native_args = {argv[0]};
  const std::string self = argv[0];
  args->jar_file_ = FullyQualifiedPathName(self);
  AddVmClasspath(self, args->vm_args_.get());

  for (int i = 1; i < argc; ++i) {
    CHECK(argv[i] != nullptr) << "*curr_arg != nullptr";
    // Scans the whole line, including what follows "run", because this is settled before the
    // arguments are divided.
    if (strcmp(argv[i], kDisableHermetic) == 0) args->hermetic_disabled_ = true;
  }

  char** java_begin = argv + argc;
  if (SeparatingRun(argc, argv) != 0) {
    for (int i = 1; i < argc; ++i) {
      const char* arg = argv[i];
      if (arg[0] != '-') {
        if (strcmp(arg, kRunWord) != 0) {
          StartUpError(std::string("Unknown Vornel3 or VM flag: ") + arg);
        }
        java_begin = argv + i + 1;
        break;
      }
      // This executable always comes first in the combined path, so its classes are found before
      // those of the added entries. If the option is repeated, each is joined to the executable
      // alone: "-cp a -cp b" ends with the executable and b.
      if (checker.ClasspathFlag(argv + i)) {
        // The executable carries the application: a class path given here extends it, since a
        // later class-path option would otherwise replace it.
        AddVmClasspath(self + ":" + ClasspathValue(argv, &i), args->vm_args_.get());
      } else if (checker.VmFlag(argv + i)) {
        args->AddVmOption(arg, &native_args);
      } else if (checker.EarlyExitFlag(arg)) {
        ProcessEarlyExitOption(arg, &args->early_exit_, args->vm_args_.get(), &native_args);
      } else if (checker.LauncherFlag(arg)) {
        // Accepted but without effect, since re-execution is switched off for this form anyway.
        if (strcmp(arg, "-Xno-exec-jar") != 0) {
          ProcessLauncherOption(arg, args->vm_args_.get(), &profiling);
        }
      } else if (strcmp(arg, "-jar") == 0) {
        StartUpError("-jar flag not accepted for executable jar file.");
      } else {
        native_args.push_back(arg);
      }
    }
    profiling.HandleStartupProfiling(&native_args);
  } else if (argc == 2 && checker.EarlyExitFlag(argv[1])) {
    ProcessEarlyExitOption(argv[1], &args->early_exit_, args->vm_args_.get(), &native_args);
  } else {
    // Includes options: "app -f build.xml" hands both words to the program. With no arguments at
    // all the range is empty.
    java_begin = argv + 1;
  }
  args->SetNativeArgs(native_args);
  args->SetJavaArgs(java_begin, argv + argc);
  args->classname_encoding_ = kEncodingModifiedUtf8;
  args->reexec_allowed_ = false;
  return args;
}

void Arguments::ProcessEarlyExitOption(const char* arg, EarlyExitOptions* options,
                                       JvmOptions* vm_args,
                                       std::vector<std::string>* native_args) {
  CHECK(arg != nullptr);
  CHECK(options != nullptr);
  CHECK(vm_args != nullptr);
  CHECK(native_args != nullptr);
  // The first mode wins, and later early-exit options are then ignored, including those that only
  // show something. The show options leave mode at 0, so "-showversion -version" records both
  // while "-version -showversion" records only the mode.
  if (options->mode != 0) return;
  struct ModeOption {
    const char* option;
    int32_t mode;
  };
  static constexpr ModeOption kModes[] = {
      {"-J--help", 1},           {"-h", 2},          {"-help", 2},           {"-?", 2},
      {"--help-extra", 3},       {"-X", 4},          {"-J--version", 5},     {"-version", 6},
      {"-Xinternalversion", 7},  {"--list-modules", 9}, {"--validate-modules", 10},
      {"--dry-run", 11},         {"--help", 12},     {"--version", 12},
  };
  for (const ModeOption& m : kModes) {
    if (strcmp(arg, m.option) != 0) continue;
    options->mode = m.mode;
    if (m.mode == 7) vm_args->AddOption(arg, -1);
    if (m.mode == 10) {
      vm_args->AddOption("-Djdk.module.minimumBoot=true", -1);
      vm_args->AddOption("-Djdk.module.validation=true", -1);
    }
    // These two are also passed on to the C++ flag parser; the other modes leave the native
    // arguments alone.
    if (m.mode == 12) native_args->push_back(arg);
    return;
  }
  if (StartsWith(arg, "--describe-module=")) {
    options->mode = 8;
    // 18 is the length of "--describe-module=", so what remains is the module name; the 15 used
    // for "-XshowSettings:" below works the same way. Both must change with their prefixes.
    options->describe_module = arg + 18;
  } else if (strcmp(arg, "--show-version") == 0) {
    options->show_version = 1;
  } else if (strcmp(arg, "-showversion") == 0) {
    options->show_version = 2;
  } else if (strcmp(arg, "-XshowSettings") == 0) {
    options->set_show_settings("all");
  } else if (StartsWith(arg, "-XshowSettings:")) {
    options->set_show_settings(arg + 15);
  } else if (strcmp(arg, "--show-module-resolution") == 0) {
    options->show_module_resolution = true;
    vm_args->AddOption("-Djdk.module.showModuleResolution=true", -1);
  } else {
    // Reached only when FlagChecker accepts an early-exit option that this method does not know.
    // An option added there needs a branch or a table entry here, or using it ends the process.
    LOG(FATAL) << "Should not reach here. Argument is " << arg;
  }
}

// Turns launcher options into JVM options or profiling settings, or drops them. Options with no
// counterpart get a warning and do not stop the start, except -server, which is dropped silently.
void Arguments::ProcessLauncherOption(const char* arg, JvmOptions* vm_args,
                                      StartupProfilingOptions* profiling) {
  struct Rewrite {
    const char* option;
    const char* vm_option;
  };
  static constexpr Rewrite kRewrites[] = {
      {"-noverify", "-Xverify:none"},     {"-verify", "-Xverify:all"},
      {"-verifyremote", "-Xverify:remote"}, {"-Xfuture", "-Xverify:all"},
      {"-Xdiag", "-Dsun.java.launcher.diag=true"},
  };
  for (const Rewrite& r : kRewrites) {
    if (strcmp(arg, r.option) == 0) {
      vm_args->AddOption(r.vm_option, -1);
      return;
    }
  }
  if (strcmp(arg, "-server") == 0) return;
  if (strcmp(arg, "-client") == 0) {
    LOG(WARNING) << "The -client flag is deprecated. Consider using -XX:+TieredCompilation "
                    "-XX:TieredStopAtLevel=1.";
    return;
  }
  if (strcmp(arg, "--disable-@files") == 0) {
    LOG(WARNING) << "Sorry, --disable-@files not yet implemented.";
    return;
  }
  if (strcmp(arg, StartupProfilingOptions::kProfilingActivationFlag) == 0) {
    profiling->activated = true;
    return;
  }
  // The first reader that recognises its prefix ends the search, even if its number was malformed,
  // so such an option does not also draw the warning below.
  if (profiling->SetDurationFromArg(arg) || profiling->SetRateFromArg(arg)) return;
  LOG(WARNING) << "Ignoring java launcher flag: " << arg;
}

bool Arguments::StartupProfilingOptions::SetDurationFromArg(const char* arg) {
  return ReadInt32Option(arg, "--startup_profiling_duration=", &duration, &duration_given);
}

bool Arguments::StartupProfilingOptions::SetRateFromArg(const char* arg) {
  return ReadInt32Option(arg, "--startup_profiling_rate=", &rate, &rate_given);
}

// Passes the profiling settings to the Java agent through one native flag. If
// "--java_agent_launcher_flags=a" was given and the duration is 5, the flag added is
// "--java_agent_launcher_flags=a,startup_profiling,startup_profiling_duration:5". Without the
// activation flag nothing is added, and a stray duration or rate only causes a warning.
void Arguments::StartupProfilingOptions::HandleStartupProfiling(
    std::vector<std::string>* native_args) {
  if (!activated) {
    if (duration_given) {
      LOG(WARNING) << "Startup duration given, but startup profiling not " << "activated with "
                   << kProfilingActivationFlag;
    }
    if (rate_given) {
      LOG(WARNING) << "Startup rate given, but startup profiling not " << "activated with "
                   << kProfilingActivationFlag;
    }
    return;
  }
  // The agent's options given on the command line (the last of them counts) stay: the start-up
  // items are added to them, not put in their place.
  std::string flag = "--java_agent_launcher_flags=";
  for (auto it = native_args->rbegin(); it != native_args->rend(); ++it) {
    std::string_view given(*it);
    // Run twice to accept the flag with one dash or two.
    if (StartsWith(given, "-")) given.remove_prefix(1);
    if (StartsWith(given, "-")) given.remove_prefix(1);
    if (!StartsWith(given, "java_agent_launcher_flags=")) continue;
    given.remove_prefix(strlen("java_agent_launcher_flags="));
    if (!given.empty()) flag.append(given).append(",");
    // Stops at the last occurrence even when its value is empty, so an earlier one is not brought
    // back.
    break;
  }
  flag += "startup_profiling";
  if (duration_given) flag += ",startup_profiling_duration:" + std::to_string(duration);
  if (rate_given) flag += ",startup_profiling_rate:" + std::to_string(rate);
  // Appended at the end so that it is the last occurrence, the one that counts.
  native_args->push_back(flag);
}

std::string Arguments::FullyQualifiedPathName(const std::string& path) {
  // The path is joined but not tidied: in /w, "../a.jar" becomes "/w/../a.jar".
  if (!path.empty() && path[0] == '/') return path;
  return CurrentDir() + "/" + path;
}

void Arguments::AddVmClasspath(const std::string& classpath, JvmOptions* vm_args) {
  vm_args->AddOption((kClasspathOption + classpath).c_str(), -1);
}

// Lets a C++ flag be set through a Java property: "-DFLAGS_v=2" adds "--v=2", and "-Dzad_user=ada"
// adds "--zad_user=ada". The length tests demand at least one character after each prefix, so a
// bare "-DFLAGS_" adds nothing.
void Arguments::MaybeAddNativeJavaPropertyFlag(const char* option,
                                               std::vector<std::string>* native_args) {
  std::string_view text(option);
  if (text.size() < 9) return;
  std::string flag;
  if (StartsWith(text, "-DFLAGS_")) {
    flag = "--" + std::string(text.substr(8));
  } else if (text.size() >= 12 && StartsWith(text, "-Dzad_user=")) {
    flag = std::string(text);
    flag[1] = '-';
  } else {
    return;
  }
  VLOG(2) << "Amending C++ argv by interpreting Java property \"" << option << "\" as C++ flag \""
          << flag << "\".";
  native_args->push_back(flag);
}

// Hands the tracking level over through the environment, under a name that contains the process
// id: in process 4242, "-XX:NativeMemoryTracking=summary" sets NMT_LEVEL_4242 to "summary". An
// option with an empty level is left alone.
void Arguments::MaybeSetNmtEnvVar(const char* option) {
  constexpr std::string_view kPrefix = "-XX:NativeMemoryTracking=";
  std::string_view text(option);
  if (text.size() <= kPrefix.size() || !StartsWith(text, kPrefix)) return;
  std::string env_var = "NMT_LEVEL_" + std::to_string(getpid()) + "=" +
                        std::string(text.substr(kPrefix.size()));
  char* copy = strdup(env_var.c_str());
  CHECK(copy != nullptr) << "strdup(env_var.c_str())";
  // putenv keeps the pointer itself in the environment, so the copy must not be freed or changed
  // after success. Only when it fails does the string still belong to this method.
  if (putenv(copy) != 0) {
    PLOG(ERROR) << "Failed to set JVM Native Memory Tracking";
    free(copy);
  }
}

bool Arguments::MixingEnabled() const {
  // Only the variable's presence counts, not its value, and it enables mixing even when the
  // property turned it off.
  return getenv("JMR_PLAIN_FLAGS") != nullptr || mix_lang_flags_ == 1;
}

// The names a native flag may be given by: every registered flag, and "no" + name for bools.
static std::unordered_set<std::string> NativeFlagNames() {
  std::unordered_set<std::string> names;
  for (const auto& [name, flag] : core::GetAllFlags()) {
    names.emplace(name);
    if (flag->IsOfType<bool>()) names.emplace("no" + std::string(name));
  }
  return names;
}

// Adds copies and leaves the Java arguments as they are; RemoveNativeOnlyFlagsFromJavaArgv drops
// the originals later. An argument is copied whole, so "--name=value" keeps its value.
void Arguments::MaybeCopyJavaArgvCppFlagsToCppArgv() {
  if (!MixingEnabled()) return;
  VLOG(2) << "Amending C++ argv by extracting C++ flags from Java argv.";
  std::unordered_set<std::string> names = NativeFlagNames();
  std::vector<char*> found;
  for (int32_t i = 0; i < java_argc_; ++i) {
    std::string_view name = DoubleDashName(java_argv_[i]);
    if (!name.empty() && names.count(std::string(name)) > 0) found.push_back(java_argv_[i]);
  }
  if (found.empty()) return;
  auto** grown =
      static_cast<char**>(calloc(native_argc_ + found.size() + 1, sizeof(char*)));
  CHECK(grown != nullptr);
  // Only the pointers move to the larger array, so the old array is freed but not its strings,
  // which the new one now owns. The zeroed slot beyond the copies ends the list.
  memcpy(grown, native_argv_, sizeof(char*) * native_argc_);
  for (size_t i = 0; i < found.size(); ++i) grown[native_argc_ + i] = CopyOrDie(found[i]);
  free(native_argv_);
  native_argv_ = grown;
  native_argc_ += static_cast<int32_t>(found.size());
}

void Arguments::RemoveNativeOnlyFlagsFromJavaArgv(
    const std::function<bool(std::string_view)>& java_knows) {
  if (!MixingEnabled()) return;
  VLOG(2) << "Amending Java argv by removing C++-only flags.";
  std::unordered_set<std::string> native_names = NativeFlagNames();
  int32_t kept = 0;
  for (int32_t i = 0; i < java_argc_; ++i) {
    std::string_view name = DoubleDashName(java_argv_[i]);
    // Drops an argument only if C++ knows the name and Java does not. A flag known to both sides
    // stays here, and so does one known to neither, for the program to judge.
    if (!name.empty() && native_names.count(std::string(name)) > 0 && !java_knows(name)) {
      free(java_argv_[i]);
      continue;
    }
    // Closes the gaps in place. kept never passes i, so no pointer is overwritten before it has
    // been read.
    java_argv_[kept++] = java_argv_[i];
  }
  java_argc_ = kept;
  // The old slots past this point still hold stale pointers; the lowered count and the new null
  // keep the destructor and readers of the array away from them.
  java_argv_[kept] = nullptr;
}

char** RearrangeArgvForExec(const std::string& deploy_jar, int argc, char** argv) {
  // Each original argument yields at most one string, and the two extra slots are for the word run
  // and the closing null.
  auto** out = static_cast<char**>(malloc((argc + 2) * sizeof(char*)));
  CHECK(out != nullptr) << "malloc((orig_argc + 2) * sizeof(char *))";
  int n = 0;
  out[n] = strdup(deploy_jar.c_str());
  CHECK(out[n] != nullptr) << "strdup(deploy_jar_to_exec.c_str())";
  ++n;
  bool saw_jar = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "-jar") == 0) {
      saw_jar = true;
      continue;
    }
    out[n++] = CopyOrDie(arg);
    bool takes_value = strcmp(arg, "-cp") == 0 || strcmp(arg, "-classpath") == 0 ||
                       strcmp(arg, "--class-path") == 0;
    // The value has to be copied along with its option; left to the loop condition, it would end
    // the loop and be taken for the class name.
    if (takes_value && i + 1 < argc) out[n++] = CopyOrDie(argv[++i]);
  }
  if (i < argc) {
    // After -jar the first plain word is the archive, which out[0] already names, so it is
    // skipped; otherwise that word is the class and needs a flag to carry it.
    if (!saw_jar) out[n++] = CopyOrDie(std::string("--jar_main_class=") + argv[i]);
    ++i;
  }
  out[n++] = CopyOrDie(kRunWord);
  for (; i < argc; ++i) out[n++] = CopyOrDie(argv[i]);
  out[n] = nullptr;
  if (VLOG_IS_ON(2)) {
    std::string text = "Execing launcher-enabled deploy jar with command line: \n";
    for (int k = 0; k < n; ++k) {
      text += "argv[" + std::to_string(k) + "]: " + out[k] + (k + 1 < n ? "\n" : "");
    }
    LOG(INFO) << text;
  }
  // Handed to execv and never freed: the array and its strings are no leak.
  core::DoIgnoreLeak(out);
  return out;
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
