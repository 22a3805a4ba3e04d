// Process-wide log settings: the minimum level, the standard-error threshold, the buffering level,
// the prefix switch and the backtrace location.
//
// The getters are single loads, usable at any time, also before static initialisation; the
// settings are plain words without locks. The log flags (core/log/flags.cc) keep them in step with
// the command line.
#ifndef CORE_LOG_GLOBALS_H_
#define CORE_LOG_GLOBALS_H_

#include <string_view>

#include "core/base/log_severity.h"

namespace core {

// Records below this severity are neither formatted nor delivered.
LogSeverity MinLogLevel();

// Once logging is initialised, records below this severity do not go to standard error.
LogSeverity StderrThreshold();
// Stores the threshold and tells the log flags.
void SetStderrThreshold(LogSeverity severity);

// Sets the threshold for its lifetime and restores the previous one when destroyed.
class ScopedStderrThreshold {
 public:
  explicit ScopedStderrThreshold(LogSeverity severity);
  ScopedStderrThreshold(const ScopedStderrThreshold&) = delete;
  ScopedStderrThreshold& operator=(const ScopedStderrThreshold&) = delete;
  ~ScopedStderrThreshold();

 private:
  LogSeverity saved_severity_;
};

// Sinks that buffer write records at or below this severity later rather than at once.
LogSeverity LogBufferingLevel();

// Whether new records begin with the line prefix.
bool ShouldPrependLogPrefix();

// Records made at line `line` of any file whose base name is `file` carry a stack trace in their
// message (once logging is initialised). One location at a time.
void SetLogBacktraceLocation(std::string_view file, int line);
void ClearLogBacktraceLocation();

}  // namespace core

#endif  // CORE_LOG_GLOBALS_H_
