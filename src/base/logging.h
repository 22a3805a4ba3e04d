// The start of logging and the process runtime's hooks into the core library's logging.
//
// base_logging::Initialize is the logging step of start-up (after flag parsing): it registers the
// log-file sinks, applies the standard-error threshold given on the command line, initialises the
// core library's logging and adds the message counter. The hooks (the internal log function, the
// fatal-record recorder, the usage-error recorder, the raw logger's filter-and-prefix and abort
// hooks, assert, pure virtual calls and std::terminate) make every way of dying go through the
// same path: the text is logged or written to standard error, and the first failure's crash
// reason and status-file text are recorded once.
//
// The raw-log hooks and the fatal recorder allocate nothing and take no lock (the fatal recorder
// allocates only to write the status file); they may run in signal handlers.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <cstdint>
#include <string_view>

#include "core/base/log_severity.h"
#include "core/flags/flag.h"

CORE_DECLARE_FLAG(bool, status_messages_to_status_file);

namespace base_logging {

// Runs after logging has been set up; none exists in this program.
using FinishingAction = void (*)();

// The logging step of start-up; fatal (raw check) before the flags are marked parsed.
FinishingAction Initialize();

// The counts kept by the message counter sink, per severity 0 to 3.
struct MessageCounts {
  int64_t records[4] = {};
  int64_t bytes[4] = {};
};
MessageCounts GetMessageCounts();

namespace logging_internal {

void SetLoggingFlagsParsed();
bool LoggingFlagsParsed();

// The first fatal record's text with prefix, at most 510 bytes and a line break; empty before it.
const char* FatalMessage();
// Writes the fatal message to standard error again (for the failure signal handler).
void ReprintFatalMessage();

// The fatal recorder's copy step: `text` cut to 510 bytes into `buf` (512 bytes) with a line
// break and a NUL; an empty text leaves only the line break. Signal-safe.
void CopyFatalMessage(std::string_view text, char* buf);

}  // namespace logging_internal
}  // namespace base_logging

// Writes `text` to the task status file; logs a WARNING when that fails.
void WorkQueueStatusMessage(std::string_view text);

namespace base_raw_log {
namespace raw_log_internal {

// Installs the runtime's filter-and-prefix and abort hooks into the raw logger; once per process.
void InstallVornel3Hooks();

// The filter-and-prefix hook (exposed for tests).
bool Vornel3LogFilterAndPrefixHook(core::LogSeverity severity, const char* file, int line,
                                   char** buf, int* size);

}  // namespace raw_log_internal
}  // namespace base_raw_log

#endif  // BASE_LOGGING_H_
