// core::LogSink: the receiver of finished log records.
//
// Sinks registered with the global set (core/log/internal/log_sink_set.h) receive every record,
// from any thread and concurrently, under the set's reader lock: Send must be thread-safe and must
// neither add nor remove sinks. A record logged from inside Send or Flush is written straight to
// standard error instead of reaching the sinks again. A fatal record reaches each sink twice; the
// second time its stacktrace() is not empty.
#ifndef CORE_LOG_LOG_SINK_H_
#define CORE_LOG_LOG_SINK_H_

#include "core/log/log_entry.h"

namespace core {

class LogSink {
 public:
  virtual ~LogSink() = default;

  // Delivers one record.
  virtual void Send(const LogEntry& entry) = 0;

  // Writes out whatever the sink buffers; called before a fatal record ends the process.
  virtual void Flush() {}

 protected:
  LogSink() = default;
  LogSink(const LogSink&) = default;
  LogSink& operator=(const LogSink&) = default;

 private:
  // Gives the class one out-of-line virtual function, so that its type information is emitted once.
  virtual void KeyFunction() const;
};

}  // namespace core

#endif  // CORE_LOG_LOG_SINK_H_
