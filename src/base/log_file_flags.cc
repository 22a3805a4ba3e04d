/*
 * Defines the log file flags and computes two of their defaults from environment variables.
 */
#include "base/log_file_flags.h"

#include <cstdlib>
#include <string>

#include "core/base/internal/raw_logging.h"
#include "core/flags/marshalling.h"

namespace base_logging {
namespace logging_internal {

namespace {
constexpr int kDefaultMaxLogSizeMb = 200;

const char* NonEmptyEnv(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}
}  // namespace

// VORNEL_LOG_DIR wins over TEST_TMPDIR, and a variable set to nothing counts as unset. An empty
// result makes the log writer use its list of temporary directories.
std::string LogDirDefault() {
  if (const char* dir = NonEmptyEnv("VORNEL_LOG_DIR")) return dir;
  if (const char* dir = NonEmptyEnv("TEST_TMPDIR")) return dir;
  return "";
}

// Only an unset variable gives 200; an empty one still goes to the parser. The range is not
// checked here.
int MaxLogSizeDefault() {
  const char* val = getenv("VORNEL_MAX_LOG_MB");
  if (val == nullptr) return kDefaultMaxLogSizeMb;
  int dflt = kDefaultMaxLogSizeMb;
  std::string err;
  if (!core::flags_internal::CoreParseFlag(val, &dflt, &err)) {
    // The integer parser gives no reason of its own: name the variable and its value.
    if (err.empty()) {
      err = std::string("VORNEL_MAX_LOG_MB='") + val + "' is not a whole number of MiB";
    }
    CORE_INTERNAL_LOG(FATAL, "Check core::ParseFlag(val, &dflt, &err) failed: " + err);
  }
  return dflt;
}

}  // namespace logging_internal
}  // namespace base_logging

CORE_FLAG(std::string, log_dir, base_logging::logging_internal::LogDirDefault(),
          "If specified, logfiles are written into this directory instead of the default logging "
          "directory.");
CORE_FLAG(std::string, log_link, "",
          "Put additional links to the log files in this directory. Has limited applicability on "
          "non-prod platforms.");
CORE_FLAG(int, logbufsecs, 30,
          "When logging a new message, force a flush if any buffered messages are older than "
          "this. NOTE: this does *not* imply buffered log messages get flushed after this many "
          "seconds, or ever -- they don't, unless a new log message arrives.");
// Sizes are compared in whole MiB: at 200, a file is due for rotation from 209715200 bytes. The
// writer treats anything below 2 as 1, negative values included.
CORE_FLAG(int, max_log_size, base_logging::logging_internal::MaxLogSizeDefault(),
          "Approximate maximum log file size (in MB). A value of 0 will be silently overridden "
          "to 1.");
// The stop is a pause: after ENOSPC the writer skips records until the next flush time has passed,
// then tries again.
CORE_FLAG(bool, stop_logging_if_full_disk, false,
          "Stop attempting to log to disk if the disk is full.");
