/*
 * Delivers each log record first to the caller's extra sinks and then to one process-wide list,
 * whose first entry writes to standard error. The free functions forward to a single set that is
 * built on first use. A mutex protects the list, and a thread-local flag marks a thread that is
 * inside a global delivery or flush. With that flag up, nested logging bypasses the list and a
 * nested flush reuses the reader lock already held.
 */
#include "core/log/internal/log_sink_set.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "core/base/internal/raw_logging.h"
#include "core/log/globals.h"
#include "core/log/internal/globals.h"
#include "core/synchronization/mutex.h"

namespace core {
namespace log_internal {
namespace {

// The file named by fatal reports of the set.
constexpr char kSinkSetFile[] = "core/log/internal/log_sink_set.cc";

bool& ThreadIsLoggingStatus() {
  thread_local bool thread_is_logging = false;
  return thread_is_logging;
}

class StderrLogSink final : public LogSink {
 public:
  void Send(const LogEntry& entry) override {
    // The threshold counts only after initialisation; before it, records of every severity are
    // written.
    if (entry.log_severity() < StderrThreshold() && IsInitialized()) return;
    static std::atomic<bool> warned{false};
    // The relaxed load keeps the usual path cheap, and the exchange lets just one thread win. If
    // the first record to get here comes after initialisation, it uses up the flag without
    // printing the warning.
    if (!warned.load(std::memory_order_relaxed) && !warned.exchange(true) && !IsInitialized()) {
      WriteToStderr("WARNING: Logging before InitVornel() is written to STDERR\n",
                    LogSeverity::kWarning);
    }
    if (!entry.stacktrace().empty()) {
      WriteToStderr(entry.stacktrace(), entry.log_severity());
    } else {
      WriteToStderr(entry.text_message_with_prefix_and_newline(), entry.log_severity());
    }
  }
};

class GlobalLogSinkSet {
 public:
  GlobalLogSinkSet() {
    static StderrLogSink* const stderr_log_sink = new StderrLogSink;
    sinks_.push_back(stderr_log_sink);
  }

  void LogToSinks(const LogEntry& entry, Span<LogSink*> extra_sinks, bool extra_sinks_only) {
    for (LogSink* sink : extra_sinks) sink->Send(entry);
    if (extra_sinks_only) return;
    if (ThreadIsLoggingToLogSink()) {
      // A sink is logging: entering the sinks again could recurse without end.
      WriteToStderr(entry.text_message_with_prefix_and_newline(), entry.log_severity());
      return;
    }
    // The lock is taken before the flag is set and released after it is cleared, so a set flag
    // implies a held reader lock, which FlushLogSinks relies on.
    ReaderMutexLock lock(&guard_);
    ThreadIsLoggingStatus() = true;
    for (LogSink* sink : sinks_) sink->Send(entry);
    ThreadIsLoggingStatus() = false;
  }

  void AddLogSink(LogSink* sink) {
    {
      // The inner scope releases the writer lock before the fatal call below, so that call never
      // runs with the lock held.
      WriterMutexLock lock(&guard_);
      if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) {
        sinks_.push_back(sink);
        return;
      }
    }
    raw_log_internal::internal_log_function(LogSeverity::kFatal, kSinkSetFile, 225,
                                            "Duplicate log sinks are not supported");
  }

  void RemoveLogSink(LogSink* sink) {
    {
      WriterMutexLock lock(&guard_);
      auto pos = std::find(sinks_.begin(), sinks_.end(), sink);
      if (pos != sinks_.end()) {
        // Erasing keeps the order of the rest: a, b, c without b becomes a, c.
        sinks_.erase(pos);
        return;
      }
    }
    raw_log_internal::internal_log_function(LogSeverity::kFatal, kSinkSetFile, 237,
                                            "Mismatched log sink being removed");
  }

  void FlushLogSinks() {
    if (ThreadIsLoggingToLogSink()) {
      // Inside a delivery (a fatal record flushing from a sink): the reader lock is ours already.
      guard_.AssertReaderHeld();
      FlushLogSinksLocked();
      return;
    }
    ReaderMutexLock lock(&guard_);
    ThreadIsLoggingStatus() = true;
    FlushLogSinksLocked();
    ThreadIsLoggingStatus() = false;
  }

 private:
  void FlushLogSinksLocked() {
    for (LogSink* sink : sinks_) sink->Flush();
  }

  Mutex guard_;
  std::vector<LogSink*> sinks_;
};

// The set is allocated once and never deleted, so code that logs during static destruction still
// finds it.
GlobalLogSinkSet& GlobalSinks() {
  static GlobalLogSinkSet* const global_sinks = new GlobalLogSinkSet;
  return *global_sinks;
}

}  // namespace

bool ThreadIsLoggingToLogSink() { return ThreadIsLoggingStatus(); }

void LogToSinks(const LogEntry& entry, Span<LogSink*> extra_sinks, bool extra_sinks_only) {
  GlobalSinks().LogToSinks(entry, extra_sinks, extra_sinks_only);
}

void AddLogSink(LogSink* sink) { GlobalSinks().AddLogSink(sink); }

void RemoveLogSink(LogSink* sink) { GlobalSinks().RemoveLogSink(sink); }

void FlushLogSinks() { GlobalSinks().FlushLogSinks(); }

void WriteToStderr(std::string_view message, LogSeverity) {
  if (message.empty()) return;
  fwrite(message.data(), message.size(), 1, stderr);
}

}  // namespace log_internal
}  // namespace core
