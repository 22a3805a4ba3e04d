// The log-file sinks: one core::LogSink per severity (INFO, WARNING, ERROR, FATAL), each writing
// every record of its severity or higher into its severity's log file, so an ERROR record lands
// in the INFO, WARNING and ERROR files. Behind each severity stands a replaceable Logger.
//
// Thread-safe. Lock order: the sink-table lock may be held while taking the log-file table lock,
// the core library's sink-set lock or the borrowed-references lock. A sink's Send takes its
// record's mutex. FlushLogFilesUnsafe takes no lock, for failure handlers.
#ifndef BASE_LOG_FILE_SINK_H_
#define BASE_LOG_FILE_SINK_H_

#include <memory>

#include "base/log_file.h"
#include "core/log/log_sink.h"

namespace base_logging {

// Creates (while log-to-files is on) and registers the four sinks. Called by Initialize.
void InitializeLogFileSinks();

// Switches the log files on or off; once logging is initialised, registers or unregisters the
// sinks. Called whenever --logtostderr changes.
void EnableLogToFiles(bool enable);

// Puts `sink` (possibly empty) in place of the severity's sink and returns the old one.
std::shared_ptr<core::LogSink> ReplaceLogFileSink(int severity,
                                                  std::shared_ptr<core::LogSink> sink);

// Replaces the severity's writer: null removes it; a logger handed out by GetLogger is put back
// as it was; any other logger is owned from now on.
void SetLogger(int severity, Logger* logger);

// Flushes the four log files without locks (the argument is unused).
void FlushLogFilesUnsafe(int severity);

namespace logging_internal {

// The severity's sink; made on demand when `create` and log-to-files is on.
std::shared_ptr<core::LogSink> GetLogFileSink(int severity, bool create);
// The severity's writer, kept alive for the caller; null when there is no sink.
Logger* GetLogger(int severity, bool create);
// The severity's file object's current path (empty when none is open). For tests.
std::string CurrentLogFileName(int severity);

}  // namespace logging_internal
}  // namespace base_logging

#endif  // BASE_LOG_FILE_SINK_H_
