// The process-wide set of log sinks and the delivery of finished records to it.
//
// The set starts with the standard-error sink and keeps registration order. Deliveries and flushes
// hold the set's reader lock, so they run concurrently from many threads; adding and removing hold
// the writer lock. A sink must not add or remove sinks from Send or Flush. A thread that logs from
// inside a sink's Send or Flush writes its record straight to standard error.
#ifndef CORE_LOG_INTERNAL_LOG_SINK_SET_H_
#define CORE_LOG_INTERNAL_LOG_SINK_SET_H_

#include <string_view>

#include "core/base/log_severity.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "core/types/span.h"

namespace core {
namespace log_internal {

// Whether the calling thread is inside a delivery to, or a flush of, the global sinks.
bool ThreadIsLoggingToLogSink();

// Sends `entry` to each of `extra_sinks`, then (unless `extra_sinks_only`) to the global sinks.
void LogToSinks(const LogEntry& entry, Span<LogSink*> extra_sinks, bool extra_sinks_only);

// Adds a sink at the end of the global set; adding one that is present already is fatal.
void AddLogSink(LogSink* sink);
// Removes a sink from the global set; removing one that is absent is fatal.
void RemoveLogSink(LogSink* sink);
// Flushes every global sink in order.
void FlushLogSinks();

// Adds a sink to the global set for its lifetime and removes it when destroyed, also when the
// scope is left by an exception. The sink must outlive the guard.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(LogSink* sink) : sink_(sink) { AddLogSink(sink_); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;
  ~ScopedLogSink() { RemoveLogSink(sink_); }

 private:
  LogSink* const sink_;
};

// Writes the bytes with one fwrite on stderr, without flushing.
void WriteToStderr(std::string_view message, LogSeverity severity);

}  // namespace log_internal
}  // namespace core

#endif  // CORE_LOG_INTERNAL_LOG_SINK_SET_H_
