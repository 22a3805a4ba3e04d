// Threaded logging: records of the low severities reach their log-file writers through one
// "Logger" thread, so that application threads do not wait on slow or busy disks.
//
// EnableThreadedLogging puts a ThreadLogWrapper in front of the writer of each covered severity.
// A wrapper copies each record into an in-memory byte queue and returns; the logging thread takes
// records out in append order and hands them to the real writers. A pure flush (Flush, or Write
// with force_flush and an empty text) waits until every record appended before it has been
// written and the writer flushed; on the logging thread itself it goes straight to the writer.
// At exit every sink is flushed: the wrappers' flushes are queued together and waited for once.
// FATAL is never covered: its record must be written before the process ends. Once a severity is
// covered it stays covered; the logging thread runs for the process. A child made by fork()
// without exec has no logging thread: from the fork on, its wrappers write and flush their
// records themselves (the fork handlers also wait until no record is being queued or written).
//
// The writers are the log files' loggers (base_logging::Logger, log_file_sink.h): enabling takes a
// severity's current logger with GetLogger and installs the wrapper with SetLogger. Tests may put
// another WriterTable in their place (internal::SetWriterTable). All functions are thread-safe.
#ifndef THREAD_LOGGER_H_
#define THREAD_LOGGER_H_

#include <cstdint>

#include "base/log_file.h"
#include "core/flags/flag.h"

CORE_DECLARE_FLAG(bool, disable_threaded_logging);

namespace threadlogger {

// A log-file writer of one severity.
using LogWriter = base_logging::Logger;

// The writer of each severity (0 INFO to 3 FATAL). The default table is the log files'.
class WriterTable {
 public:
  virtual ~WriterTable();
  virtual LogWriter* Get(int severity) = 0;
  virtual void Set(int severity, LogWriter* writer) = 0;
};

// Forwards records to a wrapped writer (not owned; null drops them) through the logging thread.
// Made by EnableThreadedLogging (or after its first call, which makes the queue).
class ThreadLogWrapper : public LogWriter {
 public:
  explicit ThreadLogWrapper(LogWriter* wrapped) : wrapped_(wrapped) {}
  // `timestamp` is passed through unchanged.
  void Write(bool force_flush, long timestamp, const char* text, int length) override;
  void Flush() override;
  uint64_t LogSize() override;

  LogWriter* wrapped() const { return wrapped_; }

 private:
  LogWriter* wrapped_;
};

// Covers every severity below max(severity, min(logbuflevel, 3)) + 1, and never FATAL. Starts
// the logging thread on the first call.
void EnableThreadedLogging(int severity);

// Texts longer than this are cut.
inline constexpr int kMaxRecordBytes = 0x80000;

namespace internal {
// Replaces the writer table (null: the log files' again). Wrapping happens in the next
// EnableThreadedLogging.
void SetWriterTable(WriterTable* table);
// The end of the covered range: severities below it go through the logging thread.
int InstalledEndSeverity();
// Records that the module initialiser ran: from then on enabling wraps writers.
void MarkModuleInitializerCalled();
}  // namespace internal

}  // namespace threadlogger

#endif  // THREAD_LOGGER_H_
