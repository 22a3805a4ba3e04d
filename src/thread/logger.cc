#include "thread/logger.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "base/init_vornel_flags.h"
#include "base/internal/startup_hooks.h"
#include "base/log_file_sink.h"
#include "core/base/internal/fork_locks.h"
#include "base/vornel_initializer.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/log.h"
#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "thread/internal/simple_buffer.h"
#include "thread/thread.h"

CORE_DECLARE_FLAG(bool, threaded_logging);
CORE_DECLARE_FLAG(int, logbuflevel);

CORE_FLAG(bool, disable_threaded_logging, false,
          "If this flag is true, we will disable threaded logging feature regardless of the "
          "--threaded_logging flag value");

namespace threadlogger {

WriterTable::~WriterTable() = default;

namespace {

constexpr int kFatal = 3;
constexpr int kMaxBufferedLevel = 3;
constexpr core::Duration kFlushPoll = core::Seconds(1);

const char* SeverityName(int severity) {
  static constexpr const char* kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  return severity >= 0 && severity <= kFatal ? kNames[severity] : "UNKNOWN";
}

// The header of one queued record; its text follows in the queue.
struct RecordHeader {
  LogWriter* writer;
  bool force_flush;
  int64_t timestamp;
  int32_t length;
};

class LoggingThread;

// The queue and the thread, made on the first enabling and never destroyed.
struct State {
  // Held by the logging thread while it hands a record to its writer, so that a fork never copies
  // a writer's lock held by that thread.
  core::Mutex writing_lock;
  core::Mutex pending_lock;
  internal::SimpleBuffer queue;           // guarded by pending_lock
  core::CondVar wait_nonempty;
  core::CondVar wait_flusher;
  int64_t flushes_requested = 0;          // guarded by pending_lock
  int64_t flushes_done = 0;               // guarded by pending_lock
  LoggingThread* thread = nullptr;
};

core::Mutex enable_lock;
int requested_end = 0;               // guarded by enable_lock
std::atomic<int> installed_end{0};   // written under enable_lock
bool module_initializer_called = false;  // guarded by enable_lock
WriterTable* writer_table = nullptr;     // guarded by enable_lock
State* state = nullptr;                  // set once under enable_lock
thread_local bool on_logging_thread = false;
// Set in a child made by fork(): it has the queue but not the logging thread, so its records go
// straight to their writers.
std::atomic<bool> in_forked_child{false};
// While a thread flushes every sink at exit: where a wrapper's flush leaves the number of its
// request instead of waiting for it. The logging thread serves requests in order, so one wait for
// the last request covers them all. A flush with nothing queued is done by the exiting thread.
thread_local int64_t* deferred_flush_target = nullptr;

class LoggingThread final : public Thread {
 public:
  LoggingThread() : Thread(thread::Options(), "Logger") {}

 protected:
  void Run() override {
    on_logging_thread = true;
    State* s = state;
    s->pending_lock.Lock();
    for (;;) {
      if (s->queue.Empty()) {
        s->wait_flusher.WaitWithTimeout(&s->pending_lock, kFlushPoll);
        while (s->queue.Empty()) s->wait_nonempty.Wait(&s->pending_lock);
      }
      RecordHeader h;
      memcpy(&h, s->queue.Read(sizeof h), sizeof h);
      const char* text = h.length > 0 ? s->queue.Read(static_cast<size_t>(h.length)) : "";
      s->writing_lock.Lock();
      s->pending_lock.Unlock();
      if (h.force_flush && h.length == 0) {
        h.writer->Flush();
      } else {
        h.writer->Write(h.force_flush, h.timestamp, text, h.length);
      }
      s->writing_lock.Unlock();
      s->pending_lock.Lock();
      if (h.force_flush) ++s->flushes_done;
    }
  }
};

// The log files' loggers: the writers wrapped unless a test hands over another table.
class LogFileWriterTable final : public WriterTable {
 public:
  LogWriter* Get(int severity) override {
    return base_logging::logging_internal::GetLogger(severity, true);
  }
  void Set(int severity, LogWriter* writer) override { base_logging::SetLogger(severity, writer); }
};

WriterTable* LogFileWriters() {
  static WriterTable* const table = new LogFileWriterTable;
  return table;
}

// Fork handlers (rank kThreadedLogging in core/base/internal/fork_locks.h). The forking thread
// waits until no record is being queued or written; the child then leaves the queue and the
// records of the parent alone and writes its own records itself. Its locks and conditions start
// afresh: they may list parent threads the child does not have, and a fork of the child's own
// takes the locks again (the child of a child hung there when they stayed held).
void LockQueueBeforeFork() {
  state->pending_lock.Lock();
  state->writing_lock.Lock();
}
void UnlockQueueInParent() {
  state->writing_lock.Unlock();
  state->pending_lock.Unlock();
}
void LogSynchronouslyInChild() {
  in_forked_child.store(true, std::memory_order_release);
  new (&state->writing_lock) core::Mutex;
  new (&state->pending_lock) core::Mutex;
  new (&state->wait_nonempty) core::CondVar;
  new (&state->wait_flusher) core::CondVar;
}

void FlushLogsAtExit() {
  if (!core::GetFlag(FLAGS_threaded_logging)) return;
  int64_t target = 0;
  deferred_flush_target = &target;
  core::log_internal::FlushLogSinks();
  deferred_flush_target = nullptr;
  if (target != 0) {
    State* s = state;
    struct Wait {
      State* s;
      int64_t target;
    } wait{s, target};
    core::MutexLock l(&s->pending_lock);
    s->pending_lock.Await(
        core::Condition(+[](Wait* w) { return w->s->flushes_done >= w->target; }, &wait));
  }
}

}  // namespace

void ThreadLogWrapper::Write(bool force_flush, long timestamp, const char* text, int length) {
  if (wrapped_ == nullptr) return;
  // The failure handler's records would still be queued when the process ends, and a forked
  // child has no logging thread: their records go straight to the file.
  if (InFailureSignalHandler() || in_forked_child.load(std::memory_order_acquire)) {
    if (force_flush && length == 0) {
      wrapped_->Flush();
    } else {
      wrapped_->Write(force_flush, timestamp, text, length);
    }
    return;
  }
  // The logging thread would wait for itself: its own flushes go straight to the writer.
  if (on_logging_thread && force_flush && length == 0) {
    wrapped_->Flush();
    return;
  }
  State* s = state;
  length = std::clamp(length, 0, kMaxRecordBytes);
  core::MutexLock l(&s->pending_lock);
  // A flush at exit with nothing queued runs here: with the queue empty and the writing lock held,
  // every record queued before is written, and the exiting thread need not wake the logging thread
  // and wait for it to be scheduled. The locks change hands as on the logging thread, so that a
  // record the writer's flush logs is queued as one it writes would be.
  if (force_flush && length == 0 && deferred_flush_target != nullptr && s->queue.Empty()) {
    s->writing_lock.Lock();
    s->pending_lock.Unlock();
    wrapped_->Flush();
    s->writing_lock.Unlock();
    s->pending_lock.Lock();  // released by `l`
    return;
  }
  const RecordHeader h{wrapped_, force_flush, timestamp, length};
  s->queue.Write(&h, sizeof h);
  if (length > 0) s->queue.Write(text, static_cast<size_t>(length));
  s->wait_nonempty.Signal();
  if (!force_flush) return;
  const int64_t target = ++s->flushes_requested;
  s->wait_flusher.Signal();
  if (length != 0) return;
  if (deferred_flush_target != nullptr) {
    *deferred_flush_target = target;
    return;
  }
  struct Wait {
    State* s;
    int64_t target;
  } wait{s, target};
  s->pending_lock.Await(
      core::Condition(+[](Wait* w) { return w->s->flushes_done >= w->target; }, &wait));
}

void ThreadLogWrapper::Flush() { Write(true, 0, "", 0); }

uint64_t ThreadLogWrapper::LogSize() {
  if (wrapped_ == nullptr) return 0;
  if (in_forked_child.load(std::memory_order_acquire)) return wrapped_->LogSize();
  core::MutexLock l(&state->pending_lock);
  return wrapped_->LogSize();
}

void EnableThreadedLogging(int severity) {
  core::MutexLock l(&enable_lock);
  core::SetFlag(&FLAGS_threaded_logging, true);
  const int buffered = std::min(core::GetFlag(FLAGS_logbuflevel), kMaxBufferedLevel);
  // FATAL stays unwrapped: the process ends right after its record, which must not be queued.
  requested_end = std::max(requested_end, std::min(std::max(severity, buffered) + 1, kFatal));
  if (state == nullptr) {
    state = new State;
    atexit(FlushLogsAtExit);
    state->thread = new LoggingThread;
    state->thread->Start();
    core::base_internal::RegisterForkLocks(core::base_internal::ForkLockRank::kThreadedLogging,
                                           &LockQueueBeforeFork, &UnlockQueueInParent,
                                           &LogSynchronouslyInChild);
  }
  if (core::GetFlag(FLAGS_disable_threaded_logging) || !module_initializer_called ||
      installed_end.load() >= requested_end) {
    return;
  }
  WriterTable* table = writer_table != nullptr ? writer_table : LogFileWriters();
  if (!core::GetFlag(FLAGS_silent_init)) {
    LOG(INFO) << "Enabling threaded logging for severity " << SeverityName(requested_end - 1);
  }
  for (int s = installed_end.load(); s < requested_end; ++s) {
    table->Set(s, new ThreadLogWrapper(table->Get(s)));
  }
  installed_end.store(requested_end);
}

namespace internal {

void SetWriterTable(WriterTable* table) {
  core::MutexLock l(&enable_lock);
  writer_table = table;
}

int InstalledEndSeverity() { return installed_end.load(); }

void MarkModuleInitializerCalled() {
  core::MutexLock l(&enable_lock);
  module_initializer_called = true;
}

}  // namespace internal
}  // namespace threadlogger

REGISTER_MODULE_INITIALIZER(threadlogger, {
  threadlogger::internal::MarkModuleInitializerCalled();
  if (core::GetFlag(FLAGS_threaded_logging)) threadlogger::EnableThreadedLogging(1);
});

// Referenced by the link options of the thread library, so that the initialiser is always linked.
extern "C" const int VornelThreadLoggerLinked = 1;
