// The log settings that only the logging machinery and the process start-up touch.
//
// Raw setters are plain stores that notify nobody. Everything here is thread-safe; SetTimeZone
// succeeds once per process.
#ifndef CORE_LOG_INTERNAL_GLOBALS_H_
#define CORE_LOG_INTERNAL_GLOBALS_H_

#include <string_view>

#include "core/base/log_severity.h"
#include "core/time/time_zone.h"

namespace core {
namespace log_internal {

// The flags may store any int into a severity setting; a value above fatal suppresses all.
void RawSetMinLogLevel(LogSeverity severity);
void RawSetStderrThreshold(LogSeverity severity);
void RawSetLogBufferingLevel(LogSeverity severity);
void RawEnableLogPrefix(bool on_off);

// Called after SetStderrThreshold and ScopedStderrThreshold change the threshold, so that the log
// flags follow. The first registration wins.
void SetLoggingGlobalsListener(void (*listener)());

// Whether (base file name, line) is the backtrace location.
bool ShouldLogBacktraceAt(std::string_view file, int line);

// Whether core::InitializeLog has run: from then on the standard-error sink applies its threshold
// and the backtrace location takes effect.
bool IsInitialized();
void SetInitialized();

// The zone of the civil time in line prefixes; fatal when called twice.
void SetTimeZone(core::TimeZone tz);
// Null until SetTimeZone.
const core::TimeZone* TimeZone();

// Stack traces written by fatal records and at the backtrace location.
bool ShouldSymbolizeLogStackTrace();
void EnableSymbolizeLogStackTrace(bool on_off);
int MaxFramesInLogStackTrace();
void SetMaxFramesInLogStackTrace(int max_num_frames);

// Whether a fatal record ends the process from inside its delivery (always, in this program).
bool ExitOnDFatal();

// Asks the crash handler not to dump the stack on the abort that follows; returns the old value.
bool SetSuppressSigabortTrace(bool on_off);

}  // namespace log_internal
}  // namespace core

#endif  // CORE_LOG_INTERNAL_GLOBALS_H_
