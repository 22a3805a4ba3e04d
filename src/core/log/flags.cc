// The log flags. Their update callbacks carry the values into the log settings
// (core/log/globals.h) and the verbose-logging levels; each runs once at static initialisation
// with the default, so the environment fallbacks take effect before main.
#include <string>

#include "core/base/internal/raw_logging.h"
#include "core/base/log_severity.h"
#include "core/flags/flag.h"
#include "core/flags/marshalling.h"
#include "core/log/globals.h"
#include "core/log/internal/globals.h"
#include "core/log/internal/runtime_hooks.h"
#include "core/log/internal/vlog_config.h"
#include "core/strings/numbers.h"

namespace core {
namespace log_internal {

// Referenced by the log record, so that every program that logs links these flags.
extern const char kLogFlagsAnchor;
// A const at namespace scope has internal linkage by default; the extern declaration above is what
// lets other files refer to it.
const char kLogFlagsAnchor = 0;

namespace {

constexpr char kFlagsFile[] = "core/log/flags.cc";

// Declared early because the listener is registered here, while the body uses flags defined
// further down.
void SyncLoggingFlags();

// Registered before the flags, so that changes made through SetStderrThreshold reach them.
[[maybe_unused]] const bool listener_registered =
    (SetLoggingGlobalsListener(&SyncLoggingFlags), true);

// Returns false when the variable is unset; otherwise the text goes through the flag parser, so
// "yes" counts as true. Text that does not parse ends the process, and as the defaults are
// computed during static initialisation this happens before main.
bool GetFromEnv(const char* var) {
  const char* val = ::getenv(var);
  if (val == nullptr) return false;
  bool dflt = false;
  std::string err;
  if (!flags_internal::CoreParseFlag(val, &dflt, &err)) {
    // The line number is written by hand and flags_test.cc expects "flags.cc : 73] RAW:" in the
    // output, so the two must change together.
    raw_log_internal::internal_log_function(
        LogSeverity::kFatal, kFlagsFile, 73,
        "Check core::ParseFlag(val, &dflt, &err) failed: " + err);
  }
  return dflt;
}

// The environment is read at the first call and the answer kept, so the flag default and the
// threshold default below agree. As a function-local static it is ready whichever initialiser asks
// first.
bool LogtostderrDefault() {
  static const bool value = GetFromEnv("VORNEL_LOGTOSTDERR");
  return value;
}

bool AlsologtostderrDefault() {
  static const bool value = GetFromEnv("VORNEL_ALSOLOGTOSTDERR");
  return value;
}

// Either switch wins over VORNEL_STDERRTHRESHOLD, which is then not even read, and gives threshold
// 0 (info). Without the switches an unset variable gives 2 (error), and a set one may hold a name
// or a number, such as warning or 3.
int ComputeStderrThresholdDefault() {
  if (LogtostderrDefault() || AlsologtostderrDefault()) return static_cast<int>(LogSeverity::kInfo);
  const char* env = ::getenv("VORNEL_STDERRTHRESHOLD");
  if (env == nullptr) return static_cast<int>(LogSeverity::kError);
  LogSeverity value = LogSeverity::kError;
  std::string err;
  if (!CoreParseFlag(env, &value, &err)) {
    raw_log_internal::internal_log_function(
        LogSeverity::kFatal, kFlagsFile, 98,
        "Check core::ParseFlag(env, &value, &err) failed: Invalid VORNEL_STDERRTHRESHOLD value: " +
            err);
  }
  return static_cast<int>(value);
}

int StderrThresholdDefault() {
  static const int value = ComputeStderrThresholdDefault();
  return value;
}

// Leaving stderr-only logging lowers the threshold back to error, unless the threshold was raised
// above error on purpose.
void RestoreDefaultThreshold() {
  // So 0 and 1 become 2, while 3 (fatal) stays.
  if (StderrThreshold() < LogSeverity::kFatal) RawSetStderrThreshold(LogSeverity::kError);
}

}  // namespace
}  // namespace log_internal
}  // namespace core

CORE_DECLARE_FLAG(bool, alsologtostderr);

CORE_FLAG(bool, logtostderr, core::log_internal::LogtostderrDefault(),
          "log messages go to stderr instead of logfiles")
    .OnUpdate([] {
      if (core::GetFlag(FLAGS_logtostderr)) {
        core::log_internal::RawSetStderrThreshold(core::LogSeverity::kInfo);
        base_logging::EnableLogToFiles(false);
      } else {
        // Logging to files resumes in either case, but the threshold stays at info while
        // alsologtostderr still wants records on standard error.
        if (!core::GetFlag(FLAGS_alsologtostderr)) core::log_internal::RestoreDefaultThreshold();
        base_logging::EnableLogToFiles(true);
      }
    });

CORE_FLAG(bool, alsologtostderr, core::log_internal::AlsologtostderrDefault(),
          "log messages go to stderr in addition to logfiles")
    .OnUpdate([] {
      if (core::GetFlag(FLAGS_alsologtostderr)) {
        core::log_internal::RawSetStderrThreshold(core::LogSeverity::kInfo);
      } else if (!core::GetFlag(FLAGS_logtostderr)) {
        // Reached when both switches are off; with logtostderr still on, the threshold must stay
        // at info.
        core::log_internal::RestoreDefaultThreshold();
      }
    });

// Must stay below the two switches: their initial callbacks reset the threshold to error when they
// are off, and this one then applies its own default. With VORNEL_STDERRTHRESHOLD=warning the
// setting goes to 2 and then to 1; in the other order it would end at 2.
CORE_FLAG(int, stderrthreshold, core::log_internal::StderrThresholdDefault(),
          "Log messages at or above this threshold level are copied to stderr.")
    .OnUpdate([] {
      core::log_internal::RawSetStderrThreshold(
          static_cast<core::LogSeverity>(core::GetFlag(FLAGS_stderrthreshold)));
    });

CORE_FLAG(int, minloglevel, 0,
          "Messages logged at a lower level than this don't actually get logged anywhere")
    .OnUpdate([] {
      core::log_internal::RawSetMinLogLevel(
          static_cast<core::LogSeverity>(core::GetFlag(FLAGS_minloglevel)));
    });

CORE_FLAG(int, logbuflevel, 0,
          "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means "
          "buffer INFO only; ...). Has limited applicability on non-prod platforms.")
    .OnUpdate([] {
      // -1 lies below info (0), so no record of info or higher is at or below it.
      core::log_internal::RawSetLogBufferingLevel(
          static_cast<core::LogSeverity>(core::GetFlag(FLAGS_logbuflevel)));
    });

CORE_FLAG(bool, threaded_logging, true,
          "Move logging into separate thread so that application threads do not get stuck on "
          "slow or busy disks. By default this does not enable threaded logging for severities "
          "above WARNING level. The flag -logbuflevel can be used to enable it for those levels "
          "as well. Has no effect unless //thread has been linked into binary. Has limited "
          "applicability on non-prod platforms.");

CORE_FLAG(std::string, log_backtrace_at, "", "Emit a backtrace when logging at file:linenum.")
    .OnUpdate([] {
      const std::string value = core::GetFlag(FLAGS_log_backtrace_at);
      const size_t colon = value.rfind(':');
      int32_t line = 0;
      // Without the npos test colon + 1 would wrap to 0, and a bare number such as 12 would be
      // taken as both file and line.
      if (colon != std::string::npos &&
          core::numbers_internal::safe_strto32_base(
              std::string_view(value).substr(colon + 1), &line, 10)) {
        core::SetLogBacktraceLocation(std::string_view(value).substr(0, colon), line);
      } else {
        core::ClearLogBacktraceLocation();
      }
    });

CORE_FLAG(bool, log_prefix, true, "Prepend the log prefix to the start of each log line")
    .OnUpdate([] { core::log_internal::RawEnableLogPrefix(core::GetFlag(FLAGS_log_prefix)); });

CORE_FLAG(int, v, 0, "Show all VLOG(m) messages for m <= this. Overridable by --vmodule.")
    .OnUpdate([] { core::log_internal::GetVLogManager().UpdateGlobalV(core::GetFlag(FLAGS_v)); });

CORE_FLAG(std::string, vmodule, "",
          "per-module log verbosity level. Argument is a comma-separated list of <module "
          "name>=<log level>. <module name> is a glob pattern, matched against the filename base "
          "(that is, name ignoring .cc/.h./-inl.h). A pattern without slashes matches just the "
          "file name portion, otherwise the whole file path below vornel3 (still without "
          ".cc/.h./-inl.h) is matched. ? and * in the glob pattern match any single or sequence "
          "of characters respectively including slashes. <log level> overrides any value given "
          "by --v.")
    .OnUpdate([] {
      core::log_internal::GetVLogManager().UpdateVModule(core::GetFlag(FLAGS_vmodule));
    });

namespace core {
namespace log_internal {
namespace {

// Brings three flags up to date after a setting was changed in code. SetFlag runs the callbacks
// above, which write the same values back through the Raw setters; a setter that called the
// listener there would lead back here without end.
void SyncLoggingFlags() {
  SetFlag(&FLAGS_minloglevel, static_cast<int>(MinLogLevel()));
  SetFlag(&FLAGS_logbuflevel, static_cast<int>(LogBufferingLevel()));
  SetFlag(&FLAGS_log_prefix, ShouldPrependLogPrefix());
}

}  // namespace
}  // namespace log_internal
}  // namespace core
