#include "thread/logger.h"
#include "thread/live_thread_test_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/init_vornel.h"
#include "base/internal/test_temp_dir.h"
#include "base/log_file_sink.h"
#include "base/vornel_initializer.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/log.h"
#include "core/log/log_sink.h"
#include "core/synchronization/mutex.h"
#include "core/synchronization/notification.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/internal/simple_buffer.h"
#include "thread/thread.h"

CORE_DECLARE_FLAG(int, logbuflevel);

extern VornelInitializer vornel_initializer_module_threadlogger;

namespace {

using threadlogger::LogWriter;
using threadlogger::ThreadLogWrapper;

// Records what reaches it, in order.
class Recorder : public LogWriter {
 public:
  void Write(bool force_flush, int64_t timestamp, const char* text, int length) override {
    if (before_write) before_write();
    core::MutexLock l(&mu);
    events.push_back(std::string(force_flush ? "F" : "-") + std::to_string(timestamp) + ":" +
                     std::string(text, static_cast<size_t>(length)));
  }
  void Flush() override {
    if (before_flush) before_flush();
    core::MutexLock l(&mu);
    events.push_back("flush");
  }
  uint64_t LogSize() override { return 77; }
  std::vector<std::string> Events() {
    core::MutexLock l(&mu);
    return events;
  }

  std::function<void()> before_write;
  std::function<void()> before_flush;
  core::Mutex mu;
  std::vector<std::string> events;
};

class Table : public threadlogger::WriterTable {
 public:
  LogWriter* Get(int severity) override { return writers[severity]; }
  void Set(int severity, LogWriter* writer) override { writers[severity] = writer; }
  Recorder recorders[4];
  LogWriter* writers[4] = {&recorders[0], &recorders[1], &recorders[2], &recorders[3]};
};

using thread::testing_util::CountLive;

TEST_CASE("A 40,000-byte write gets a block of its own; small writes share one") {
  threadlogger::internal::SimpleBuffer b;
  const std::string small(100, 's');
  const std::string big(40000, 'b');
  b.Write(small.data(), small.size());
  b.Write(big.data(), big.size());
  b.Write(small.data(), small.size());
  const std::vector<size_t> sizes = b.BlockSizesForTesting();
  REQUIRE_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 32756u);
  EXPECT_EQ(sizes[1], 40004u);
  EXPECT_EQ(sizes[2], 32756u);
  EXPECT_EQ(std::string(b.Read(small.size()), small.size()), small);
  EXPECT_EQ(std::string(b.Read(big.size()), big.size()), big);
  EXPECT(!b.Empty());
  EXPECT_EQ(std::string(b.Read(small.size()), small.size()), small);
  EXPECT(b.Empty());
}

TEST_CASE("Reading past what was written is fatal (child process)") {
  testing::ChildResult r = testing::RunInChild([] {
    threadlogger::internal::SimpleBuffer b;
    b.Write("abc", 3);
    b.Read(4);
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("next_read_offset_ <= block_.front()->used"), std::string::npos);
}

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer does not support threads in a forked child
TEST_CASE("The covered severities: defaults, logbuflevel, disabled, before the initialiser") {
  struct Case {
    std::string name;
    int logbuflevel;
    bool disabled;
    bool initializer_first;
    const char* wrapped;  // one character per severity
  } cases[] = {
      {"defaults", 0, false, true, "WW--"},
      {"logbuflevel 5 stops before FATAL", 5, false, true, "WWW-"},
      {"logbuflevel 2", 2, false, true, "WWW-"},
      {"disabled", 0, true, true, "----"},
      {"enabled before the initialiser", 0, false, false, "WW--"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    testing::ChildResult r = testing::RunInChild([&] {
      core::SetFlag(&FLAGS_logbuflevel, c.logbuflevel);
      core::SetFlag(&FLAGS_disable_threaded_logging, c.disabled);
      auto* table = new Table;
      threadlogger::internal::SetWriterTable(table);
      if (c.initializer_first) {
        vornel_initializer_module_threadlogger.Require();  // enables with WARNING
      } else {
        threadlogger::EnableThreadedLogging(1);  // only recorded
        vornel_initializer_module_threadlogger.Require();
      }
      std::string wrapped;
      for (int s = 0; s < 4; ++s) {
        auto* w = dynamic_cast<ThreadLogWrapper*>(table->writers[s]);
        wrapped += w != nullptr && w->wrapped() == &table->recorders[s] ? 'W' : '-';
      }
      // The thread enters the registry once it runs.
      for (int i = 0; i < 500 && CountLive("Logger/") == 0; ++i) usleep(10000);
      fprintf(stderr, "wrapped=%s logger=%d\n", wrapped.c_str(), CountLive("Logger/"));
    });
    EXPECT(r.exited);
    CAPTURE(r.output);
    EXPECT_NE(r.output.find(std::string("wrapped=") + c.wrapped + " logger=1\n"),
              std::string::npos);
  }
}
#endif

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer does not support threads in a forked child
// Start-up wraps the real log files' INFO and WARNING loggers; the FATAL that ends the process
// finds every queued record written.
constexpr char kFatalCase[] =
    "In a process of its own, a FATAL after 1,000 INFO records finds them all in the files";
constexpr char kFatalLogDirVariable[] = "VORNEL_TEST_THREADED_FATAL_LOG_DIR";

TEST_CASE(kFatalCase) {
  // Not a fork of this binary: the child starts the runtime, which earlier tests may have started
  // already in this process.
  if (testing::InFreshProcess()) {
    char arg0[] = "threaded_fatal";
    std::string log_dir = std::string("--log_dir=") + getenv(kFatalLogDirVariable);
    char* args[] = {arg0, log_dir.data(), const_cast<char*>("--uid="),
                    const_cast<char*>("--silent_init"), nullptr};
    int argc = 4;
    char** argv = args;
    InitVornel(nullptr, &argc, &argv, true);
    std::string wrapped;
    for (int s = 0; s < 4; ++s) {
      auto* w = dynamic_cast<ThreadLogWrapper*>(base_logging::logging_internal::GetLogger(s, false));
      wrapped += w != nullptr && w->wrapped() != nullptr ? 'W' : '-';
    }
    fprintf(stderr, "wrapped=%s\n", wrapped.c_str());
    for (int i = 0; i < 1000; ++i) LOG(INFO) << "record " << i << " of 1000";
    LOG(FATAL) << "the end";
  }
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  setenv(kFatalLogDirVariable, dir.c_str(), 1);
  testing::ChildResult r = testing::RunTestCaseInFreshProcess(kFatalCase);
  unsetenv(kFatalLogDirVariable);
  CAPTURE(r.output);
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("wrapped=WW--\n"), std::string::npos);
  std::ifstream in(dir + "/threaded_fatal.INFO");
  std::stringstream text;
  text << in.rdbuf();
  const std::string info = text.str();
  int missing = 0;
  size_t at = 0;
  for (int i = 0; i < 1000; ++i) {
    const size_t found = info.find("record " + std::to_string(i) + " of 1000\n", at);
    if (found == std::string::npos) {
      ++missing;
    } else {
      at = found;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_NE(info.find("the end\n", at), std::string::npos);
}
#endif

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer does not support threads in a forked child
// Writes each record, and a line for each flush, to standard error a while after it is asked to.
class SlowStderrWriter : public LogWriter {
 public:
  void Write(bool, int64_t, const char* text, int length) override {
    usleep(2000);
    (void)!write(STDERR_FILENO, text, static_cast<size_t>(length));
  }
  void Flush() override {
    usleep(20000);
    (void)!write(STDERR_FILENO, "flushed\n", 8);
  }
  uint64_t LogSize() override { return 0; }
};

// A sink whose flush is the flush of a wrapped writer, as the log files' sinks are.
class FlushingSink : public core::LogSink {
 public:
  explicit FlushingSink(LogWriter* writer) : writer_(writer) {}
  void Send(const core::LogEntry&) override {}
  void Flush() override { writer_->Flush(); }

 private:
  LogWriter* writer_;
};

// The flush at exit covers every wrapped writer that a sink flushes: what the writers still had
// queued when the program exits is written before the process ends.
constexpr char kExitFlushCase[] =
    "In a process of its own, records queued at exit are written before the process ends";

TEST_CASE(kExitFlushCase) {
  // Not a fork of this binary: threads of earlier tests (fibre domains) would be missing from the
  // child, and the leak check at its exit would report what only they still referred to.
  if (testing::InFreshProcess()) {
    threadlogger::EnableThreadedLogging(0);
    // Never destroyed: the logging thread uses them until the process ends.
    auto* first = new ThreadLogWrapper(new SlowStderrWriter);
    auto* second = new ThreadLogWrapper(new SlowStderrWriter);
    core::log_internal::AddLogSink(new FlushingSink(first));
    core::log_internal::AddLogSink(new FlushingSink(second));
    for (int i = 0; i < 40; ++i) {
      const std::string text = (i % 2 == 0 ? "first " : "second ") + std::to_string(i) + "\n";
      (i % 2 == 0 ? first : second)->Write(false, i, text.data(), static_cast<int>(text.size()));
    }
    exit(0);
  }
  testing::ChildResult r = testing::RunTestCaseInFreshProcess(kExitFlushCase);
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  size_t at = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string text = (i % 2 == 0 ? "first " : "second ") + std::to_string(i) + "\n";
    const size_t found = r.output.find(text, at);
    EXPECT_NE(found, std::string::npos);
    if (found != std::string::npos) at = found;
  }
  const size_t flushed = r.output.find("flushed\n", at);
  EXPECT_NE(flushed, std::string::npos);
  EXPECT_NE(r.output.find("flushed\n", flushed + 1), std::string::npos);
}

// The thread that calls exit in the case below.
std::atomic<pid_t> exiting_tid{0};

// Says on standard error whether the thread that flushes it is the exiting one.
class FlushingThreadWriter : public LogWriter {
 public:
  void Write(bool, int64_t, const char*, int) override {}
  void Flush() override {
    const bool exiting = static_cast<pid_t>(syscall(SYS_gettid)) == exiting_tid.load();
    const std::string line = exiting ? "flushed by the exiting thread\n" : "flushed by another\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
  }
  uint64_t LogSize() override { return 0; }
};

// With nothing queued, the exiting thread does not hand its flush to the logging thread and wait
// until that thread is scheduled: it flushes the writer itself.
constexpr char kIdleExitFlushCase[] =
    "In a process of its own, a flush at exit with nothing queued is the exiting thread's own";

TEST_CASE(kIdleExitFlushCase) {
  if (testing::InFreshProcess()) {
    threadlogger::EnableThreadedLogging(0);
    auto* wrapper = new ThreadLogWrapper(new FlushingThreadWriter);  // used until the end
    core::log_internal::AddLogSink(new FlushingSink(wrapper));
    exiting_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    exit(0);
  }
  testing::ChildResult r = testing::RunTestCaseInFreshProcess(kIdleExitFlushCase);
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("flushed by the exiting thread\n"), std::string::npos);
  EXPECT_EQ(r.output.find("flushed by another\n"), std::string::npos);
}
#endif

TEST_CASE("Records arrive in order; Flush returns after the writer's Flush") {
  threadlogger::EnableThreadedLogging(0);  // starts the logging thread
  Recorder rec;
  std::atomic<bool> flushed{false};
  rec.before_flush = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flushed = true;
  };
  ThreadLogWrapper w(&rec);
  for (int i = 0; i < 1000; ++i) w.Write(false, i, "r", 1);
  w.Flush();
  EXPECT(flushed.load());
  const std::vector<std::string> events = rec.Events();
  REQUIRE_EQ(events.size(), 1001u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(events[static_cast<size_t>(i)], "-" + std::to_string(i) + ":r");
  EXPECT_EQ(events.back(), "flush");
  EXPECT_EQ(w.LogSize(), 77u);
  ThreadLogWrapper none(nullptr);
  none.Write(false, 1, "dropped", 7);
  none.Flush();
  EXPECT_EQ(none.LogSize(), 0u);
}

TEST_CASE("A forced record with text does not wait; a flush on the logging thread does not hang") {
  threadlogger::EnableThreadedLogging(0);
  Recorder blocked;
  core::Notification release;
  blocked.before_write = [&] { release.WaitForNotification(); };
  ThreadLogWrapper w(&blocked);
  w.Write(false, 1, "first", 5);  // the logging thread now waits inside the writer
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    w.Write(true, 2, "forced", 6);
    returned = true;
  });
  for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT(returned.load());
  release.Notify();
  writer.join();

  // A writer that flushes another wrapped writer from the logging thread.
  Recorder inner;
  ThreadLogWrapper inner_wrapper(&inner);
  Recorder outer;
  outer.before_write = [&] { inner_wrapper.Flush(); };
  ThreadLogWrapper outer_wrapper(&outer);
  outer_wrapper.Write(false, 3, "x", 1);
  outer_wrapper.Flush();
  EXPECT_EQ(inner.Events(), std::vector<std::string>{"flush"});
  w.Flush();
  EXPECT_EQ(blocked.Events(), (std::vector<std::string>{"-1:first", "F2:forced", "flush"}));
}

TEST_CASE("A child forked while the logging thread runs writes and flushes its records itself "
          "(child process)") {
  threadlogger::EnableThreadedLogging(0);
  Recorder rec;
  ThreadLogWrapper w(&rec);
  w.Write(false, 1, "parent", 6);
  w.Flush();
  const testing::ChildResult r = testing::RunInChild(
      [&] {
        // The child has the queue but no logging thread: the flush would wait for ever.
        w.Write(false, 2, "child", 5);
        w.Flush();
        // A fork of the child's own (a daemon's double fork) takes the queue's locks again.
        const pid_t grandchild = fork();
        if (grandchild == 0) {
          w.Write(false, 4, "grandchild", 10);
          w.Flush();
          _exit(0);
        }
        int status = -1;
        if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild || status != 0) {
          _exit(3);
        }
        for (const std::string& e : rec.Events()) fprintf(stderr, "%s\n", e.c_str());
      },
      /*time_limit_seconds=*/20);
  CAPTURE(r.output);
  EXPECT(!r.timed_out);
  EXPECT(r.exited);
  EXPECT_EQ(r.output, "-1:parent\nflush\n-2:child\nflush\n");
  // The parent's logging thread still serves it.
  w.Write(false, 3, "again", 5);
  w.Flush();
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"-1:parent", "flush", "-3:again", "flush"}));
}

TEST_CASE("Texts over 524,288 bytes are cut") {
  threadlogger::EnableThreadedLogging(0);
  Recorder rec;
  ThreadLogWrapper w(&rec);
  const std::string huge(threadlogger::kMaxRecordBytes + 10, 'h');
  w.Write(false, 0, huge.data(), static_cast<int>(huge.size()));
  w.Flush();
  const std::vector<std::string> events = rec.Events();
  REQUIRE_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].size(), std::string("-0:").size() + threadlogger::kMaxRecordBytes);
}

}  // namespace
