#include "thread/executor.h"

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "core/synchronization/notification.h"
#include "core/time/clock.h"
#include "testing/test.h"
#include "thread/testing/timed_call_testing.h"
#include "thread/thread.h"

namespace {

// Runs everything at once, or drops it, as the test asks; records what it was given.
class TestExecutor : public thread::Executor {
 public:
  bool drop = false;
  int schedules = 0;

  void Schedule(thread::Callable fn) override {
    ++schedules;
    if (!drop) fn();
  }
  bool TrySchedule(thread::Callable fn) override {
    Schedule(std::move(fn));
    return true;
  }
  bool ScheduleIfReadyToRun(thread::Callable fn) override { return TrySchedule(std::move(fn)); }
  void ScheduleAt(core::Time t, thread::Callable fn) override {
    at = t;
    Schedule(std::move(fn));
  }
  size_t num_pending_closures() const override { return 0; }
  core::Time at;
};

struct Counters {
  int runs = 0;
  int destroyed = 0;
};

class CountingClosure : public Closure {
 public:
  CountingClosure(Counters* c, bool repeatable, bool repeatable_later)
      : c_(c), repeatable_(repeatable), later_(repeatable_later) {}
  ~CountingClosure() override { ++c_->destroyed; }
  bool IsRepeatable() const override {
    const bool answer = asked_ == 0 ? repeatable_ : later_;
    ++asked_;
    return answer;
  }
  void Run() override {
    ++c_->runs;
    if (!repeatable_ && !later_) delete this;
  }

 private:
  Counters* c_;
  bool repeatable_, later_;
  mutable int asked_ = 0;
};

TEST_CASE("Executor::Add follows the closure ownership rule") {
  struct Case {
    const char* name;
    bool repeatable, repeatable_later, drop;
    int runs, destroyed;
  } cases[] = {
      {"repeatable stays alive", true, true, false, 1, 0},
      {"one-shot runs and frees itself", false, false, false, 1, 1},
      {"dropped one-shot destroyed once", false, false, true, 0, 1},
      {"one-shot turning repeatable freed with the callable", false, true, false, 1, 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    Counters n;
    TestExecutor ex;
    ex.drop = c.drop;
    auto* closure = new CountingClosure(&n, c.repeatable, c.repeatable_later);
    ex.Add(closure);
    EXPECT_EQ(n.runs, c.runs);
    EXPECT_EQ(n.destroyed, c.destroyed);
    if (n.destroyed == 0) delete closure;
  }
}

TEST_CASE("ScheduleMany schedules in span order; ScheduleAfterForMigration adds to now") {
  TestExecutor ex;
  std::vector<int> order;
  thread::Callable fns[3] = {[&] { order.push_back(1); }, [&] { order.push_back(2); },
                             [&] { order.push_back(3); }};
  ex.ScheduleMany(core::Span<thread::Callable>(fns, 3));
  EXPECT_EQ(ex.schedules, 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  ex.ScheduleMany(core::Span<thread::Callable>());
  EXPECT_EQ(ex.schedules, 3);

  const core::Time before = core::Now();
  ex.ScheduleAfterForMigration(core::Seconds(10), [] {});
  EXPECT_GE(ex.at, before + core::Seconds(10));
  EXPECT_LT(ex.at, core::Now() + core::Seconds(10) + core::Milliseconds(1));
}

class NotifyClosure : public Closure {
 public:
  bool IsRepeatable() const override { return true; }
  void Run() override {
    where = LiveThread_Name(LiveThread_Current());
    done.Notify();
  }
  std::string where;
  core::Notification done;
};

TEST_CASE("Delay with a negative duration runs on the timed-call thread") {
  NotifyClosure c;
  thread::Executor::Delay(core::Seconds(-5), &c);
  c.done.WaitForNotification();
  EXPECT_EQ(c.where.rfind("timedcall/", 0), 0u);
}

TEST_CASE("Delay by an infinite duration never runs the closure") {
  // The timed call keeps the closure for the life of the process.
  static auto* never = new NotifyClosure;
  thread::Executor::Delay(core::InfiniteDuration(), never);
  thread::timed_call_testing::RunTimerLoopOnce();
  thread::timed_call_testing::RunTimerLoopOnce();
  EXPECT(!never->done.HasBeenNotified());
}

TEST_CASE("The current-executor slot is per thread") {
  TestExecutor ex;
  *thread::Executor::CurrentExecutorPointerInternal() = &ex;
  thread::Executor* other = &ex;
  std::thread t([&] { other = *thread::Executor::CurrentExecutorPointerInternal(); });
  t.join();
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(*thread::Executor::CurrentExecutorPointerInternal(), &ex);
  *thread::Executor::CurrentExecutorPointerInternal() = nullptr;
}

}  // namespace
