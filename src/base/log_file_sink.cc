#include "base/log_file_sink.h"

#include <atomic>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/log_file_flags.h"
#include "core/base/internal/fork_locks.h"
#include "core/flags/flag.h"
#include "core/log/globals.h"
#include "core/log/internal/globals.h"
#include "core/log/internal/log_sink_set.h"
#include "core/synchronization/mutex.h"
#include "core/time/internal/time_zone.h"
#include "core/time/time.h"

namespace base_logging {
namespace {

using logging_internal::LogFileObject;
using logging_internal::SeverityIndex;

constexpr int kNumSeverities = 4;

// One severity's file: its mutex serialises every write, flush and size read of the file.
struct LogFileRecord {
  LogFileRecord(core::LogSeverity s, core::TimeZone tz) : severity(s), file(s, nullptr, tz) {}
  const core::LogSeverity severity;
  core::Mutex mu;
  LogFileObject file;
};

core::Mutex log_files_guard;
LogFileRecord* log_files[kNumSeverities] = {};  // never freed

core::Mutex log_file_sinks_guard;
std::shared_ptr<core::LogSink>* log_file_sinks = nullptr;  // kNumSeverities entries, never freed
bool is_log_file_sink_registered[kNumSeverities] = {};

std::atomic<bool> log_to_files{true};

core::Mutex borrowed_references_guard;
std::unordered_set<Logger*>* borrowed_logger_references = nullptr;
std::unordered_map<core::LogSink*, std::shared_ptr<core::LogSink>>* borrowed_sink_references =
    nullptr;

// The log files' locks across fork (rank kLogFiles in core/base/internal/fork_locks.h): any
// thread writes a file under its record's mutex, so a child made meanwhile would find it held for
// ever at its own first record. The guard keeps the set of records still while they are held.
// The child drops its copy of what each file's stream holds unwritten: those are the parent's
// records, which its exit() or its own next flush would write a second time.
void LockLogFilesBeforeFork() {
  log_files_guard.Lock();
  for (LogFileRecord* record : log_files) {
    if (record != nullptr) record->mu.Lock();
  }
}
void UnlockLogFilesAfterFork() {
  for (int i = kNumSeverities - 1; i >= 0; --i) {
    if (log_files[i] != nullptr) log_files[i]->mu.Unlock();
  }
  log_files_guard.Unlock();
}
// The child's copies of the locks may still queue the parent's threads that waited for them: a
// release would leave the lock's waking to one of those, which the child does not have, and the
// first of the child's own threads to queue there would wait for ever. The forking thread, which
// holds them, is the child's only one: they start afresh, unheld.
void ReleaseLogFilesInChild() {
  for (LogFileRecord* record : log_files) {
    if (record == nullptr) continue;
    record->file.DropUnwrittenInForkedChild();
    new (&record->mu) core::Mutex();
  }
  new (&log_files_guard) core::Mutex();
}

LogFileRecord* GetLogFile(int severity) {
  const int index = SeverityIndex(severity);
  core::MutexLock lock(&log_files_guard);
  if (log_files[index] == nullptr) {
    // The first file: from now on a fork has locks of ours to take.
    core::base_internal::RegisterForkLocks(core::base_internal::ForkLockRank::kLogFiles,
                                           &LockLogFilesBeforeFork, &UnlockLogFilesAfterFork,
                                           &ReleaseLogFilesInChild);
    static const core::TimeZone* tz =
        new core::TimeZone(core::time_internal::tzdb::local_time_zone());
    log_files[index] = new LogFileRecord(static_cast<core::LogSeverity>(index), *tz);
  }
  return log_files[index];
}

bool ForceFlush(core::LogSeverity severity) { return severity > core::LogBufferingLevel(); }

long EntrySeconds(const core::LogEntry& entry) {
  return static_cast<long>(core::ToUnixSeconds(entry.timestamp()));
}

class LogFileSink final : public core::LogSink, public Logger {
 public:
  explicit LogFileSink(LogFileRecord* record) : record_(record) {}

  void Send(const core::LogEntry& entry) override {
    if (entry.log_severity() == core::LogSeverity::kFatal && !entry.stacktrace().empty()) {
      core::MutexLock lock(&record_->mu);
      record_->file.Write(true, 0, entry.stacktrace().data(),
                          static_cast<int>(entry.stacktrace().size()));
    }
    if (entry.log_severity() < record_->severity) return;
    const std::string_view text = entry.text_message_with_prefix_and_newline();
    core::MutexLock lock(&record_->mu);
    record_->file.Write(ForceFlush(entry.log_severity()), EntrySeconds(entry), text.data(),
                        static_cast<int>(text.size()));
  }

  void Write(bool force_flush, long timestamp, const char* message, int message_len) override {
    core::MutexLock lock(&record_->mu);
    record_->file.Write(force_flush, timestamp, message, message_len);
  }

  void Flush() override {
    core::MutexLock lock(&record_->mu);
    record_->file.Flush();
  }

  uint64_t LogSize() override {
    core::MutexLock lock(&record_->mu);
    return record_->file.file_length();
  }

 private:
  LogFileRecord* const record_;
};

class LogFileSinkToLoggerBridge final : public core::LogSink {
 public:
  LogFileSinkToLoggerBridge(int severity, Logger* logger)
      : severity_(static_cast<core::LogSeverity>(severity)), logger_(logger) {}

  ~LogFileSinkToLoggerBridge() override {
    bool borrowed;
    {
      core::MutexLock lock(&borrowed_references_guard);
      borrowed =
          borrowed_logger_references != nullptr && borrowed_logger_references->count(logger_) > 0;
    }
    if (!borrowed) delete logger_;
  }

  void Send(const core::LogEntry& entry) override {
    if (entry.log_severity() < severity_) return;
    const std::string_view text = entry.text_message_with_prefix_and_newline();
    logger_->Write(ForceFlush(entry.log_severity()), EntrySeconds(entry), text.data(),
                   static_cast<int>(text.size()));
  }

  void Flush() override { logger_->Flush(); }

  Logger* logger() const { return logger_; }

 private:
  const core::LogSeverity severity_;
  Logger* const logger_;
};

std::shared_ptr<core::LogSink>* Sinks() {
  if (log_file_sinks == nullptr)
    log_file_sinks = new std::shared_ptr<core::LogSink>[kNumSeverities];
  return log_file_sinks;
}

std::shared_ptr<core::LogSink> GetLogFileSinkLocked(int severity, bool create) {
  const int index = SeverityIndex(severity);
  std::shared_ptr<core::LogSink>& sink = Sinks()[index];
  if (sink == nullptr && create && log_to_files.load(std::memory_order_relaxed)) {
    sink = std::make_shared<LogFileSink>(GetLogFile(index));
  }
  return sink;
}

void RegisterAllLocked() {
  for (int i = 0; i < kNumSeverities; ++i) {
    std::shared_ptr<core::LogSink> sink = GetLogFileSinkLocked(i, true);
    if (sink != nullptr && !is_log_file_sink_registered[i]) {
      core::log_internal::AddLogSink(sink.get());
      is_log_file_sink_registered[i] = true;
    }
  }
}

}  // namespace

void InitializeLogFileSinks() {
  // The files' writes read max_log_size under their record's mutex; its default is made on the
  // first read and ends the process when VORNEL_MAX_LOG_MB does not parse. That end logs, and its
  // record would wait for the mutex its own write holds: the default is made here, before any
  // file sink is registered.
  static_cast<void>(core::GetFlag(FLAGS_max_log_size));
  core::MutexLock lock(&log_file_sinks_guard);
  if (log_to_files.load(std::memory_order_relaxed)) RegisterAllLocked();
}

void EnableLogToFiles(bool enable) {
  log_to_files.store(enable, std::memory_order_relaxed);
  core::MutexLock lock(&log_file_sinks_guard);
  if (!core::log_internal::IsInitialized()) return;
  if (enable) {
    RegisterAllLocked();
    return;
  }
  for (int i = 0; i < kNumSeverities; ++i) {
    if (!is_log_file_sink_registered[i]) continue;
    core::log_internal::RemoveLogSink(Sinks()[i].get());
    is_log_file_sink_registered[i] = false;
  }
}

std::shared_ptr<core::LogSink> ReplaceLogFileSink(int severity,
                                                  std::shared_ptr<core::LogSink> sink) {
  const int index = SeverityIndex(severity);
  core::MutexLock lock(&log_file_sinks_guard);
  std::shared_ptr<core::LogSink> old = std::move(Sinks()[index]);
  Sinks()[index] = sink;
  if (log_to_files.load(std::memory_order_relaxed)) {
    if (is_log_file_sink_registered[index] && old != nullptr) {
      core::log_internal::RemoveLogSink(old.get());
      is_log_file_sink_registered[index] = false;
    }
    if (sink != nullptr) {
      core::log_internal::AddLogSink(sink.get());
      is_log_file_sink_registered[index] = true;
    }
  }
  return old;
}

void SetLogger(int severity, Logger* logger) {
  std::shared_ptr<core::LogSink> replacement;
  if (logger != nullptr) {
    if (auto* sink = dynamic_cast<core::LogSink*>(logger)) {
      core::MutexLock lock(&borrowed_references_guard);
      if (borrowed_sink_references != nullptr) {
        auto it = borrowed_sink_references->find(sink);
        if (it != borrowed_sink_references->end()) replacement = it->second;
      }
    } else {
      replacement = std::make_shared<LogFileSinkToLoggerBridge>(SeverityIndex(severity), logger);
    }
  }
  ReplaceLogFileSink(severity, std::move(replacement));
}

void FlushLogFilesUnsafe(int) {
  if (!log_to_files.load(std::memory_order_relaxed)) return;
  for (LogFileRecord* record : log_files) {
    if (record != nullptr) record->file.FlushUnsafe();
  }
}

namespace logging_internal {

std::shared_ptr<core::LogSink> GetLogFileSink(int severity, bool create) {
  core::MutexLock lock(&log_file_sinks_guard);
  return GetLogFileSinkLocked(severity, create);
}

Logger* GetLogger(int severity, bool create) {
  std::shared_ptr<core::LogSink> sink = GetLogFileSink(severity, create);
  if (sink == nullptr) return nullptr;
  core::MutexLock lock(&borrowed_references_guard);
  if (auto* bridge = dynamic_cast<LogFileSinkToLoggerBridge*>(sink.get())) {
    if (borrowed_logger_references == nullptr) {
      borrowed_logger_references = new std::unordered_set<Logger*>;
    }
    borrowed_logger_references->insert(bridge->logger());
    return bridge->logger();
  }
  if (borrowed_sink_references == nullptr) {
    borrowed_sink_references =
        new std::unordered_map<core::LogSink*, std::shared_ptr<core::LogSink>>;
  }
  (*borrowed_sink_references)[sink.get()] = sink;
  return dynamic_cast<Logger*>(sink.get());
}

std::string CurrentLogFileName(int severity) {
  LogFileRecord* record = GetLogFile(severity);
  core::MutexLock lock(&record->mu);
  return record->file.filename();
}

}  // namespace logging_internal
}  // namespace base_logging
