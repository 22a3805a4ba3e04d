// Arguments: one command line sorted into the native arguments for the start-up sequence, the JVM
// option list, the Java program's arguments, the program to run, the early-exit options and a few
// switches. Two layouts are sorted: classic (options, then "-jar FILE" or a class name, then the
// program's arguments) and deploy-archive (options, "run", then the program's arguments).
//
// Created once on the main thread by one of the sorting operations; later steps change only the
// native arguments, the Java arguments and the option list. Command-line errors end the process
// quietly (FATAL record, exit status 1).
#ifndef ZURARADI_JAVA_LAUNCHER_ARGUMENTS_H_
#define ZURARADI_JAVA_LAUNCHER_ARGUMENTS_H_

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "zuraradi/java/launcher/jvm_options.h"

namespace zuraradi_java_launcher {
namespace internal {

// How a native text becomes a Java string: 0 and 2 as modified UTF-8, 1 as UTF-8, 3 (and any
// other value) in the JDK's platform encoding.
enum ArgumentEncoding : int32_t {
  kEncodingModifiedUtf8 = 0,
  kEncodingUtf8 = 1,
  kEncodingModifiedUtf8Too = 2,
  kEncodingPlatform = 3,
};

class Arguments {
 public:
  struct EarlyExitOptions {
    int32_t mode = 0;          // 0 none; see ProcessEarlyExitOption
    int32_t show_version = 0;  // 1 for --show-version, 2 for -showversion
    std::string show_settings;
    std::string describe_module;
    bool show_module_resolution = false;

    void set_show_settings(const std::string& text) { show_settings = text; }
    bool AnyRecorded() const {
      return mode != 0 || show_version != 0 || !show_settings.empty() ||
             !describe_module.empty() || show_module_resolution;
    }
  };

  struct StartupProfilingOptions {
    static constexpr char kProfilingActivationFlag[] = "--startup_profiling";
    bool activated = false;
    int32_t duration = 0;
    bool duration_given = false;
    int32_t rate = 0;
    bool rate_given = false;

    // Turns the options into one native flag of the monitoring agent, or warns about options given
    // without activation.
    void HandleStartupProfiling(std::vector<std::string>* native_args);
    // True when `arg` is a rate option; records its number when that parses.
    bool SetRateFromArg(const char* arg);
    bool SetDurationFromArg(const char* arg);
  };

  ~Arguments();
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  // Classic layout. The caller owns the result.
  static Arguments* ProcessLauncherArguments(int argc, char** argv);
  // Deploy-archive layout (the executable is itself the deploy archive): options, "run", then the
  // program's arguments; without a "run" that only options precede, all are the program's.
  static Arguments* ProcessJarExecArguments(int argc, char** argv);

  static void ProcessEarlyExitOption(const char* arg, EarlyExitOptions* options,
                                     JvmOptions* vm_args, std::vector<std::string>* native_args);
  static void ProcessLauncherOption(const char* arg, JvmOptions* vm_args,
                                    StartupProfilingOptions* profiling);
  // `path` if absolute, else the current directory, "/" and `path` (not normalised).
  static std::string FullyQualifiedPathName(const std::string& path);
  static void AddVmClasspath(const std::string& classpath, JvmOptions* vm_args);

  // Turns a few JVM properties into native flags ("-DFLAGS_x=1" gives "--x=1").
  static void MaybeAddNativeJavaPropertyFlag(const char* option,
                                             std::vector<std::string>* native_args);
  // Passes "-XX:NativeMemoryTracking=LEVEL" to the JVM through NMT_LEVEL_<pid>.
  static void MaybeSetNmtEnvVar(const char* option);
  // With flag mixing on, copies the Java arguments that name registered native flags to the native
  // arguments.
  void MaybeCopyJavaArgvCppFlagsToCppArgv();
  // With flag mixing on, drops from the Java arguments every "--name[=value]" whose name is a
  // registered native flag that `java_knows` (the Java flags library's names) does not know.
  // Arguments that are no native flag, such as the program's own options, always stay.
  void RemoveNativeOnlyFlagsFromJavaArgv(const std::function<bool(std::string_view)>& java_knows);
  // With flag mixing on, asks the Java flags library in the program (com.vornel.common.flags)
  // for its flag names and drops the native-only flags from the Java arguments; warns and keeps
  // them all when the program has no such library.
  void MaybeRemoveCppOnlyFlagsFromJavaArgv(JNIEnv* env);
  // Whether flag mixing is on (JMR_PLAIN_FLAGS set, or the mixing property given).
  bool MixingEnabled() const;

  // Appends the launcher's own system properties (command, launcher name, pid and a few defaults).
  void AddJavaProperties();
  // Rewrites one "-Djava.class.path=" option: reads an "@file" argument file, expands wildcards.
  // Meant for JvmOptions::PostProcess.
  static void ClasspathTransformer(char** option);
  // With --java_agent_in_launcher, takes the agent from the executable and drops the same agent
  // named as a shared library.
  void SetAgentOptions();
  static bool MatchSharedLibraryAgentFlag(const char* vm_option);
  // Points the JVM at a class-data-sharing archive inside the jar file, when its manifest has one.
  void SetUpSharedArchiveOptions();
  // The jar file's manifest value for class-data sharing ("jsa-offset", empty when none), as the
  // caller has just read it: SetUpSharedArchiveOptions then takes it instead of reading the
  // manifest again, unless the start-up sequence was asked to change the process's root
  // directory, user or group in between.
  void RememberSharedArchiveOffset(const std::string& offset);
  void AddSharedArchiveOptions(const std::string& jar, const std::string& offset);
  // Makes the JVM use the JDK module image inside a hermetic deploy archive.
  void AddHermeticJDKOption(const std::string& jar, const std::string& offset,
                            const std::string& size, const std::string& home);

  // With --native_deps_auto_load, lets the program's Java side load its native libraries from
  // the launcher; its failures only warn.
  static void LoadNativeCodeDeps(JNIEnv* env);
  // A new local reference to a Java string of `length` bytes of `text` in `encoding`.
  static jstring MakeJavaString(JNIEnv* env, const char* text, size_t length,
                                ArgumentEncoding encoding);
  // Initial heap, maximum heap and thread stack in bytes from the options (0 when not given).
  static std::vector<int64_t> ExtractHeapAndStackFlagSizes(const JvmOptions& options);

  bool HasClassname() const { return !classname_.empty(); }

  int32_t native_argc() const { return native_argc_; }
  char** native_argv() const { return native_argv_; }
  int32_t java_argc() const { return java_argc_; }
  char** java_argv() const { return java_argv_; }
  const std::string& jar_file() const { return jar_file_; }
  const std::string& classname() const { return classname_; }
  ArgumentEncoding classname_encoding() const { return classname_encoding_; }
  const std::vector<std::string>& deploy_jar_candidates() const { return deploy_jar_candidates_; }
  JvmOptions* vm_args() const { return vm_args_.get(); }
  int32_t mix_lang_flags() const { return mix_lang_flags_; }
  const EarlyExitOptions& early_exit() const { return early_exit_; }
  bool reexec_allowed() const { return reexec_allowed_; }
  bool hermetic_disabled() const { return hermetic_disabled_; }

 private:
  Arguments();

  void SetNativeArgs(const std::vector<std::string>& args);
  void SetJavaArgs(char** begin, char** end);
  // Classifies a JVM option: updates the mixing switch, offers it to the property and memory
  // tracking hooks, and appends it to the option list.
  void AddVmOption(const char* option, std::vector<std::string>* native_args);

  int32_t native_argc_ = 0;
  char** native_argv_ = nullptr;
  int32_t java_argc_ = 0;
  char** java_argv_ = nullptr;
  std::string jar_file_;
  std::string classname_;
  ArgumentEncoding classname_encoding_ = kEncodingModifiedUtf8;
  std::vector<std::string> deploy_jar_candidates_;
  std::unique_ptr<JvmOptions> vm_args_;
  int32_t mix_lang_flags_ = 0;
  EarlyExitOptions early_exit_;
  bool reexec_allowed_ = false;
  bool hermetic_disabled_ = false;
  // Set by RememberSharedArchiveOffset.
  bool shared_archive_offset_known_ = false;
  std::string shared_archive_offset_;
};

// The argument vector that re-executes `deploy_jar` for a classic command line that named it: the
// leading options ("-jar" dropped), "--jar_main_class=CLASS" unless "-jar" was given, "run", then
// the program's arguments. The array and its strings are malloc'd and never freed by the launcher.
char** RearrangeArgvForExec(const std::string& deploy_jar, int argc, char** argv);

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_ARGUMENTS_H_
