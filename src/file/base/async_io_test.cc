/*
 * Exercises the completion, abandonment and deletion paths of AsyncIOWatcher, plus the base
 * class's handling of an abandon callback. The helper watcher and callback write to counters and
 * records held by the test, so results stay readable after those objects have deleted themselves.
 * The single-threaded cases fix the order of Finish, Wait and Abandon, while the last two run
 * Finish on a second thread over many rounds to vary the interleaving.
 */
#include "file/base/async_io.h"

#include <atomic>
#include <thread>

#include "core/synchronization/notification.h"
#include "testing/test.h"

namespace {

// Counts its instances, HandleFinish calls and destructions through the caller's counters.
class CountingWatcher : public AsyncIOWatcher {
 public:
  struct Counters {
    std::atomic<int> handled{0};
    std::atomic<int> destroyed{0};
  };
  explicit CountingWatcher(Counters* counters) : counters_(counters) {}
  ~CountingWatcher() override { counters_->destroyed.fetch_add(1); }

 protected:
  void HandleFinish() override { counters_->handled.fetch_add(1); }

 private:
  // Not owned; it must outlive the watcher, whose destructor still increments through it.
  Counters* counters_;
};

// Records whether it ran (and with what) and whether it was destroyed.
class RecordingCallback : public Callback1<bool> {
 public:
  struct Record {
    int runs = 0;
    // Starts true so that a recorded false can only have come from Run.
    bool argument = true;
    bool destroyed = false;
  };
  explicit RecordingCallback(Record* record) : record_(record) {}
  ~RecordingCallback() override { record_->destroyed = true; }
  void Run(bool argument) override {
    ++record_->runs;
    record_->argument = argument;
    // Has to come last, since record_ is a member and is gone afterwards.
    delete this;  // one-shot
  }

 private:
  Record* record_;
};

TEST_CASE("AsyncIOWatcher: Wait after Finish returns the outcome; a pending callback is deleted") {
  CountingWatcher::Counters counters;
  RecordingCallback::Record record;
  auto* watcher = new CountingWatcher(&counters);
  EXPECT_EQ(watcher->bytes(), -1);
  watcher->SetAbandonCallback(new RecordingCallback(&record));
  watcher->Finish(0, 42);
  // Returns without blocking, because Finish above has already set handled_ on this thread.
  watcher->Wait();
  EXPECT_EQ(watcher->status(), 0);
  EXPECT_EQ(watcher->bytes(), 42);
  EXPECT_EQ(counters.handled.load(), 1);
  EXPECT_EQ(record.runs, 0);
  EXPECT(record.destroyed);
  delete watcher;
  EXPECT_EQ(counters.destroyed.load(), 1);
}

TEST_CASE("AsyncIOWatcher: abandoned before Finish, the callback runs and Finish deletes") {
  CountingWatcher::Counters counters;
  RecordingCallback::Record first;
  RecordingCallback::Record second;
  auto* watcher = new CountingWatcher(&counters);
  watcher->SetAbandonCallback(new RecordingCallback(&first));
  watcher->SetAbandonCallback(new RecordingCallback(&second));  // replaces the first
  EXPECT(first.destroyed);
  EXPECT_EQ(first.runs, 0);
  watcher->Abandon();
  EXPECT_EQ(second.runs, 1);
  EXPECT_FALSE(second.argument);
  EXPECT_EQ(counters.destroyed.load(), 0);
  watcher->Finish(5, 7);
  // Finish saw abandoned_ set and skipped the hook; the counters are read because the watcher no
  // longer exists.
  EXPECT_EQ(counters.handled.load(), 0);
  EXPECT_EQ(counters.destroyed.load(), 1);
}

TEST_CASE("AsyncIOWatcher: abandoned after Finish, Abandon deletes it") {
  CountingWatcher::Counters counters;
  auto* watcher = new CountingWatcher(&counters);
  watcher->Finish(0, 1);
  // The hook ran because the request was not yet abandoned when Finish looked.
  EXPECT_EQ(counters.handled.load(), 1);
  watcher->Abandon();
  EXPECT_EQ(counters.destroyed.load(), 1);
}

TEST_CASE("AsyncIOWatcher: a repeatable abandon callback runs once and is freed") {
  int runs = 0;
  auto* watcher = new AsyncIOWatcher;
  // Unlike RecordingCallback this one does not free itself in Run, so Abandon has to delete it.
  watcher->SetAbandonCallback(util::functional::ToCallback([&runs](bool) { ++runs; }));
  watcher->Abandon();
  watcher->Finish(0, 0);  // deletes the watcher; the sanitizers see any leak or reuse
  EXPECT_EQ(runs, 1);
}

TEST_CASE("AsyncIO's default SetAbandonCallback deletes the callback without running it") {
  class Plain : public AsyncIO {
   public:
    void Finish(int, int64_t) override {}
  } plain;
  RecordingCallback::Record record;
  plain.SetAbandonCallback(new RecordingCallback(&record));
  EXPECT(record.destroyed);
  EXPECT_EQ(record.runs, 0);
  plain.SetAbandonCallback(nullptr);
}

TEST_CASE("AsyncIOWatcher: Finish on one thread, Wait then delete on another") {
  constexpr int kRounds = 3000;
  CountingWatcher::Counters counters;
  for (int round = 0; round < kRounds; ++round) {
    auto* watcher = new CountingWatcher(&counters);
    // Round 7, for example, finishes with status 1 and 7 bytes; a read before the outcome was
    // stored would give -1, which no round uses.
    std::thread completer([watcher, round] { watcher->Finish(round % 3, round); });
    watcher->Wait();
    EXPECT_EQ(watcher->bytes(), round);
    delete watcher;  // Finish must be done with it by now
    completer.join();
  }
  EXPECT_EQ(counters.handled.load(), kRounds);
  EXPECT_EQ(counters.destroyed.load(), kRounds);
}

TEST_CASE("AsyncIOWatcher: Abandon racing Finish deletes the watcher exactly once") {
  constexpr int kRounds = 3000;
  CountingWatcher::Counters counters;
  for (int round = 0; round < kRounds; ++round) {
    auto* watcher = new CountingWatcher(&counters);
    // Holds the completer back until this thread is about to call Abandon, so that the two calls
    // can overlap despite the time a thread takes to start.
    core::Notification go;
    std::thread completer([watcher, &go] {
      go.WaitForNotification();
      watcher->Finish(0, 1);
    });
    go.Notify();
    watcher->Abandon();
    // Finish may be the side that deletes the watcher, so the destruction count is final only
    // after the join.
    completer.join();
  }
  EXPECT_EQ(counters.destroyed.load(), kRounds);
  // Only an upper bound holds: the hook runs just in those rounds where Finish takes the mutex
  // before Abandon does.
  EXPECT_LE(counters.handled.load(), kRounds);
}

}  // namespace
