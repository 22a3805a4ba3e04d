// Early-exit modes: settings, versions, usage and module listings answered by the JDK's own Java
// code (its launcher helper and version classes), right after the JVM is created.
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log/check.h"
#include "core/log/log.h"
#include "file/base/path.h"
#include "util/java/jni_helper.h"
#include "vurevured/java/agent/public/vm_access.h"
#include "zuraradi/java/launcher/arguments.h"
#include "zuraradi/java/launcher/internal/launcher_common.h"
#include "zuraradi/java/launcher/launcher_main.h"

namespace zuraradi_java_launcher {

namespace {

using internal::Arguments;
using internal::kLauncherHelperClass;
using internal::LauncherMainImpl;
using util::java::LoggingJniHelper;

// Compared with the major version in PrintVersion: release 8 and earlier go to sun.misc.Version, 9
// and later to java.lang.VersionProps.
constexpr int32_t kLastJdkWithOldVersionClass = 8;

// Early-exit modes of the sorted command line.
enum EarlyExitMode : int32_t {
  // With this mode PrintVersionAndHelp returns to its caller if a program was given; without one
  // it prints the usage and exits with status 1.
  kNoEarlyExit = 0,
  kLauncherHelp = 1,       // -J--help
  kHelp = 2,               // -h, -help, -?
  kHelpExtra = 3,          // --help-extra
  kXUsage = 4,             // -X
  kLauncherVersion = 5,    // -J--version
  kVersion = 6,            // -version
  kInternalVersion = 7,    // -Xinternalversion
  kDescribeModule = 8,     // --describe-module=
  kListModules = 9,        // --list-modules
  kValidateModules = 10,   // --validate-modules
  kDryRun = 11,            // --dry-run
  kNativeHelpOrVersion = 12,  // --help, --version: the start-up sequence answered them
};
// Values of show_version, where 0 means that neither option was given. Unlike a mode, they do not
// end the process when there is a program to run.
constexpr int32_t kShowVersionLong = 1;   // --show-version
constexpr int32_t kShowVersionShort = 2;  // -showversion

// Calls the static void method `name` `signature` of the launcher helper with `args`.
template <typename... Args>
void CallHelper(JNIEnv* env, const char* name, const char* signature, Args... args) {
  LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  // Neither the class nor the method ID is tested here; a failed lookup is left to the helper,
  // which is built with fatal severity for that.
  auto helper = jni.FindClass(kLauncherHelperClass);
  jmethodID method = jni.GetStaticMethodID(helper.get(), name, signature);
  jni.CallStaticVoidMethod(helper.get(), method, args...);
}

// The size after `prefix` in `option` as JvmFlagAtoi reads it; fatal when it does not parse.
int64_t ParseSizeOption(const char* option, const char* prefix, const char* condition) {
  // The prefix is skipped by its length and not compared, so the option must already be known to
  // begin with it. For "-Xmx512m" and "-Xmx" the parser sees "512m". The condition serves only as
  // message text.
  uint64_t value = 0;
  CHECK(internal::JvmFlagAtoi(option + strlen(prefix), &value))
      << condition << " Flag parsing failed for " << option;
  return static_cast<int64_t>(value);
}

}  // namespace

// Answers in a fixed order: settings, then version, then the mode. It returns only when there is
// no early-exit mode and a jar or class is there to run; otherwise it shuts the launcher down and
// exits.
void LauncherMain::PrintVersionAndHelp(JNIEnv* env) const {
  const Arguments::EarlyExitOptions& early = args_->early_exit();
  if (!early.show_settings.empty()) {
    // The three sizes come back by position: initial heap, maximum heap, thread stack, each 0 when
    // its option is absent.
    std::vector<int64_t> val = Arguments::ExtractHeapAndStackFlagSizes(*args_->vm_args());
    CHECK(val.size() == 3) << "val.size() == 3";
    LauncherMainImpl::ShowSettings(env, early.show_settings, val[0], val[1], val[2]);
  }
  if (early.show_version != 0) {
    LauncherMainImpl::PrintVersion(env, early.show_version == kShowVersionShort);
  }
  const bool has_program = !args_->jar_file().empty() || args_->HasClassname();
  if (early.mode == kNoEarlyExit && has_program) return;
  if (early.mode == kNoEarlyExit) {
    // The usage goes to the stream that the output requested above belongs to: -showversion sends
    // it to standard error, --show-version alone to standard output.
    const bool to_stderr = early.show_module_resolution || !early.show_settings.empty() ||
                           early.show_version == kShowVersionShort;
    LauncherMainImpl::PrintUsage(env, args_->native_argv()[0], impl_->deploy_jar_mode, to_stderr);
    LauncherMainImpl::ShutdownLauncher();
    exit(1);
  }
  // Stays 0 in each mode but kValidateModules, where a failed validation makes the exit status 1.
  int status = 0;
  switch (early.mode) {
    case kVersion:
      // A nonzero show_version has already printed the version above, so printing here as well
      // would show it twice.
      if (early.show_version == 0) LauncherMainImpl::PrintVersion(env, true);
      break;
    case kLauncherVersion:
      if (early.show_version == 0) LauncherMainImpl::PrintVersion(env, false);
      break;
    case kLauncherHelp:
      LauncherMainImpl::PrintUsage(env, args_->native_argv()[0], impl_->deploy_jar_mode, false);
      break;
    case kHelp:
      LauncherMainImpl::PrintUsage(env, args_->native_argv()[0], impl_->deploy_jar_mode, true);
      break;
    case kHelpExtra:
      LauncherMainImpl::PrintXUsage(env, false);
      break;
    case kXUsage:
      LauncherMainImpl::PrintXUsage(env, true);
      break;
    case kDescribeModule:
      LauncherMainImpl::DescribeModule(env, early.describe_module);
      break;
    case kListModules:
      LauncherMainImpl::ListModules(env);
      break;
    case kValidateModules:
      status = LauncherMainImpl::ValidateModules(env) ? 0 : 1;
      break;
    // These modes have nothing left to print and go straight to the shutdown and exit status 0.
    case kInternalVersion:  // the JVM printed its version when given the option
    case kDryRun:           // the JVM was created; it is destroyed again
    case kNativeHelpOrVersion:
    default:
      break;
  }
  LauncherMainImpl::ShutdownLauncher();
  exit(status);
}

namespace internal {

// Returns sizes in bytes. The last option with a given prefix wins, as in "-Xmx1g -Xmx2g", which
// gives a maximum heap of 2 GiB.
std::vector<int64_t> Arguments::ExtractHeapAndStackFlagSizes(const JvmOptions& options) {
  constexpr char xms_prefix[] = "-Xms";
  constexpr char xmx_prefix[] = "-Xmx";
  int64_t initial_heap = 0;
  int64_t max_heap = 0;
  int64_t thread_stack = 0;
  // The index is passed on unchecked, so GetOption has to answer null for a failed search; the
  // size then stays 0.
  if (const char* xms_flag = options.GetOption(options.FindLastPrefixMatch(xms_prefix))) {
    initial_heap = ParseSizeOption(xms_flag, xms_prefix,
                                   "JvmFlagAtoi(xms_flag + strlen(xms_prefix), &value)");
  }
  if (const char* xmx_flag = options.GetOption(options.FindLastPrefixMatch(xmx_prefix))) {
    max_heap = ParseSizeOption(xmx_flag, xmx_prefix,
                               "JvmFlagAtoi(xmx_flag + strlen(xmx_prefix), &value)");
  }
  // Both options set the thread stack size, so their positions are compared and the later one
  // counts. An absent option has index -1 and loses to one that is present. With -Xss1m at index 3
  // and -XX:ThreadStackSize=512 at index 5, the result is 512 * 1024 = 524288 bytes.
  const int32_t xss_idx = options.FindLastPrefixMatch(kXssPrefix);
  const int32_t stack_idx = options.FindLastPrefixMatch(kThreadStackSizePrefix);
  if (xss_idx > stack_idx) {
    thread_stack = ParseSizeOption(options.GetOption(xss_idx), kXssPrefix,
                                   "JvmFlagAtoi(xss_flag + strlen(xss_prefix), &value)");
  } else if (stack_idx > xss_idx) {
    // Unlike -Xss, this option counts in kilobytes, so it can't go through ParseSizeOption, which
    // returns the parsed number unscaled.
    const char* text = options.GetOption(stack_idx) + strlen(kThreadStackSizePrefix);
    uint64_t kilobytes = 0;
    // Kilobytes, with the JVM's suffixes as for any size (-XX:ThreadStackSize=1m is 1 GiB).
    CHECK(*text != '\0' && internal::JvmFlagAtoi(text, &kilobytes) &&
          kilobytes <= static_cast<uint64_t>(INT64_MAX) / kBytesPerKilobyte)
        << "Flag parsing failed for " << options.GetOption(stack_idx);
    // The limit checked above, INT64_MAX divided by the same factor, keeps this product from
    // overflowing and the cast from turning it negative.
    thread_stack = static_cast<int64_t>(kilobytes * kBytesPerKilobyte);
  } else {
    // Equal indices can only mean that neither option was found, since one option cannot begin
    // with both prefixes.
    CHECK(xss_idx == -1) << "xss_idx == -1: -Xss flag was found, but shouldn't exist";
  }
  return {initial_heap, max_heap, thread_stack};
}

void LauncherMainImpl::ShowSettings(JNIEnv* env, const std::string& settings,
                                    int64_t initial_heap, int64_t max_heap,
                                    int64_t thread_stack) {
  LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  // The JDK's helper takes the option as written and reads the category after its colon; a text
  // without one shows every category.
  auto text = jni.NewStringUTF(("-XshowSettings:" + settings).c_str());
  // CallHelper deduces its argument types, so the casts pin the sizes to jlong, the type that each
  // J in the signature stands for. The leading JNI_TRUE selects standard error.
  CallHelper(env, "showSettings", "(ZLjava/lang/String;JJJ)V", JNI_TRUE, text.get(),
             static_cast<jlong>(initial_heap), static_cast<jlong>(max_heap),
             static_cast<jlong>(thread_stack));
}

void LauncherMainImpl::PrintVersion(JNIEnv* env, bool to_stderr) {
  LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  const int32_t major = vurevured_java_agent::VMAccess::CreateInstance()->JdkMajorVersion();
  if (major > kLastJdkWithOldVersionClass) {
    auto props = jni.FindClass("java/lang/VersionProps");
    jmethodID print = jni.GetStaticMethodID(props.get(), "print", "(Z)V");
    jni.CallStaticVoidMethod(props.get(), print, to_stderr ? JNI_TRUE : JNI_FALSE);
    return;
  }
  // The print method of this older class is called without an argument, so to_stderr has no effect
  // on this path.
  auto version = jni.FindClass("sun/misc/Version");
  jmethodID print = jni.GetStaticMethodID(version.get(), "print", "()V");
  jni.CallStaticVoidMethod(version.get(), print);
}

void LauncherMainImpl::PrintUsage(JNIEnv* env, const char* program, bool deploy_jar_mode,
                                  bool to_stderr) {
  // A null program name becomes an empty string, as std::string and Basename need real text. A
  // path such as "/opt/app/server" is shortened to "server".
  const std::string name = program == nullptr ? "" : std::string(file::Basename(program));
  if (deploy_jar_mode) {
    FILE* out = to_stderr ? stderr : stdout;
    fprintf(out, "Usage:\n\n");
    fprintf(out, "  $JRE/bin/java [JVM option|C++ flag]* -jar %s  [Java arg]*\n\n", name.c_str());
    fprintf(out,
            "where $JRE is a Vornel JDK (see the JDK's documentation of the java command), and "
            "where JVM options include:\n");
    // Java writes through its own stream, not through stdio. Without the flush, this heading could
    // still sit in the C buffer and come out after the option list printed below.
    fflush(out);
  } else {
    // The name is raw bytes in the platform's encoding, which need not be the modified UTF-8 that
    // NewStringUTF expects. The helper must have it before printHelpMessage runs; a deploy jar
    // skips this because its own heading is already printed.
    auto text = util::java::MakeScopedLocalRef(
        env, Arguments::MakeJavaString(env, name.c_str(), name.size(), kEncodingPlatform));
    CallHelper(env, "initHelpMessage", "(Ljava/lang/String;)V", text.get());
  }
  CallHelper(env, "printHelpMessage", "(Z)V", to_stderr ? JNI_TRUE : JNI_FALSE);
}

void LauncherMainImpl::PrintXUsage(JNIEnv* env, bool to_stderr) {
  CallHelper(env, "printXUsageMessage", "(Z)V", to_stderr ? JNI_TRUE : JNI_FALSE);
}

void LauncherMainImpl::ListModules(JNIEnv* env) { CallHelper(env, "listModules", "()V"); }

void LauncherMainImpl::DescribeModule(JNIEnv* env, const std::string& name) {
  LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  // The local reference is held in this scope, so the string outlives the call that uses it.
  auto text = jni.NewStringUTF(name.c_str());
  CallHelper(env, "describeModule", "(Ljava/lang/String;)V", text.get());
}

bool LauncherMainImpl::ValidateModules(JNIEnv* env) {
  LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  auto helper = jni.FindClass(kLauncherHelperClass);
  // Only this lookup tolerates failure, because the JDK's helper may lack the method; the class
  // lookup and the call itself keep the fatal helper.
  util::java::IgnoreFailureJniHelper lookup(env);
  jmethodID validate = lookup.GetStaticMethodID(helper.get(), "validateModules", "()Z");
  // With no such method there is nothing to run, and the answer counts as success, so the process
  // exits with status 0.
  if (validate == nullptr) return true;
  return jni.CallStaticBooleanMethod(helper.get(), validate) == JNI_TRUE;
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
