/*
 * Drives a Scheduler by hand with a clock that is a plain variable. Each test queues member calls
 * on small target objects, moves the clock, calls Process and compares a shared log that the
 * targets write their names into. The order of names in the log therefore shows the order of the
 * callbacks, and a missing name shows one that did not run. The tests hold the targets themselves,
 * because the scheduler does not keep them alive.
 */
#include "zuraradi/zuvo/debuglets/java/scheduler.h"

#include <memory>
#include <string>
#include <vector>

#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

// A fixed start makes the due times independent of the real clock.
constexpr time_t kStartSeconds = 1700000000;

// Records its calls in a shared log under its own name.
class ScheduledTarget {
 public:
  // The log is borrowed and must outlive the target.
  ScheduledTarget(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}
  virtual ~ScheduledTarget() = default;

  // Virtual, so a callback queued as &ScheduledTarget::Fire reaches the override of a derived
  // target.
  virtual void Fire() { log_->push_back(name_); }

 protected:
  std::string name_;
  std::vector<std::string>* log_;
};

class DerivedScheduledTarget : public ScheduledTarget {
 public:
  using ScheduledTarget::ScheduledTarget;
  void Fire() override { log_->push_back("derived " + name_); }
};

struct SchedulerFixture {
  // The caller must keep the returned pointer: it is the only owner, and without it the queued
  // callback would do nothing.
  std::shared_ptr<ScheduledTarget> Target(const std::string& name) {
    return std::make_shared<ScheduledTarget>(name, &log);
  }

  time_t now = kStartSeconds;
  // The lambda reads now through this on each call, so assigning f.now moves the clock. For the
  // same reason the fixture must stay where it was constructed.
  Scheduler<> scheduler{[this] { return now; }};
  std::vector<std::string> log;
};

TEST_CASE("Scheduler ids count from 1 and callbacks run only once due, in due-time order") {
  SchedulerFixture f;
  auto a = f.Target("a");
  auto b = f.Target("b");
  auto c = f.Target("c");
  const Scheduler<>::Id late = f.scheduler.Schedule(kStartSeconds + 10, std::weak_ptr(c),
                                                    &ScheduledTarget::Fire);
  const Scheduler<>::Id soon = f.scheduler.Schedule(kStartSeconds + 5, std::weak_ptr(b),
                                                    &ScheduledTarget::Fire);
  // A due time already past is accepted and runs at the next Process.
  const Scheduler<>::Id past = f.scheduler.Schedule(kStartSeconds - 100, std::weak_ptr(a),
                                                    &ScheduledTarget::Fire);
  EXPECT(late == Scheduler<>::Id(kStartSeconds + 10, 1));
  EXPECT(soon == Scheduler<>::Id(kStartSeconds + 5, 2));
  EXPECT(past == Scheduler<>::Id(kStartSeconds - 100, 3));

  f.scheduler.Process();
  EXPECT(f.log == std::vector<std::string>{"a"});
  // One second before b is due, so nothing new may run.
  f.now = kStartSeconds + 4;
  f.scheduler.Process();
  EXPECT(f.log == std::vector<std::string>{"a"});
  // Passes both remaining due times in one step. b (+5) runs before c (+10), although c was
  // scheduled first.
  f.now = kStartSeconds + 20;
  f.scheduler.Process();
  EXPECT(f.log == (std::vector<std::string>{"a", "b", "c"}));
  f.scheduler.Process();  // each runs once
  EXPECT_EQ(f.log.size(), 3u);
}

TEST_CASE("Scheduler runs callbacks with one due time in scheduling order, virtually") {
  SchedulerFixture f;
  std::vector<std::shared_ptr<ScheduledTarget>> targets;
  const std::vector<std::string> names = {"first", "second", "third", "fourth"};
  for (const std::string& name : names) {
    // Only "third" overrides Fire, yet it is queued through the base class like the others.
    targets.push_back(name == "third" ? std::make_shared<DerivedScheduledTarget>(name, &f.log)
                                      : f.Target(name));
  }
  // An earlier due time scheduled in between lands before them all.
  for (size_t i = 0; i < targets.size(); ++i) {
    f.scheduler.Schedule(kStartSeconds + 7, std::weak_ptr(targets[i]), &ScheduledTarget::Fire);
    // Queued after two entries for +7 but due at +6, so "first" appears twice at the head of the
    // log.
    if (i == 1) {
      f.scheduler.Schedule(kStartSeconds + 6, std::weak_ptr(targets[0]), &ScheduledTarget::Fire);
    }
  }
  // Equal to the later due time: a callback runs in its due second itself, not only after it.
  f.now = kStartSeconds + 7;
  f.scheduler.Process();
  EXPECT(f.log ==
         (std::vector<std::string>{"first", "first", "second", "derived third", "fourth"}));
}

TEST_CASE("Scheduler Cancel removes a queued callback once and needs its due time") {
  SchedulerFixture f;
  auto a = f.Target("a");
  auto b = f.Target("b");
  const Scheduler<>::Id id_a = f.scheduler.Schedule(kStartSeconds + 1, std::weak_ptr(a),
                                                    &ScheduledTarget::Fire);
  const Scheduler<>::Id id_b = f.scheduler.Schedule(kStartSeconds + 1, std::weak_ptr(b),
                                                    &ScheduledTarget::Fire);
  // The number is right but the due time is not; both parts of the id must match.
  EXPECT_FALSE(f.scheduler.Cancel({kStartSeconds + 2, id_a.second}));  // wrong due time
  EXPECT_FALSE(f.scheduler.Cancel({kStartSeconds + 1, 99}));           // never issued
  EXPECT(f.scheduler.Cancel(id_a));
  EXPECT_FALSE(f.scheduler.Cancel(id_a));
  f.now = kStartSeconds + 1;
  f.scheduler.Process();
  EXPECT(f.log == std::vector<std::string>{"b"});
  EXPECT_FALSE(f.scheduler.Cancel(id_b));  // already run
}

// Schedules a follow-up for the present second when it fires.
class ReschedulingTarget : public ScheduledTarget {
 public:
  // The time is copied here, so the follow-up falls due in the same second as the outer callback.
  ReschedulingTarget(Scheduler<>* scheduler, time_t now, std::vector<std::string>* log)
      : ScheduledTarget("outer", log), scheduler_(scheduler), now_(now) {}
  void Fire() override {
    log_->push_back(name_);
    // Held in a member because the scheduler keeps only a weak pointer; a local variable would be
    // gone when Fire returns, and "inner" would never be logged.
    follow_up_ = std::make_shared<ScheduledTarget>("inner", log_);
    scheduler_->Schedule(now_, std::weak_ptr(follow_up_), &ScheduledTarget::Fire);
  }

 private:
  Scheduler<>* scheduler_;
  time_t now_;
  std::shared_ptr<ScheduledTarget> follow_up_;
};

TEST_CASE("Scheduler runs a callback scheduled by a callback for now at the next Process") {
  SchedulerFixture f;
  auto outer = std::make_shared<ReschedulingTarget>(&f.scheduler, f.now, &f.log);
  f.scheduler.Schedule(f.now, std::weak_ptr(outer), &ReschedulingTarget::Fire);
  f.scheduler.Process();
  // "inner" is already due but was queued while Process was running, so it waits.
  EXPECT(f.log == std::vector<std::string>{"outer"});
  f.scheduler.Process();
  EXPECT(f.log == (std::vector<std::string>{"outer", "inner"}));
}

TEST_CASE("Scheduler neither keeps its objects alive nor calls destroyed ones") {
  SchedulerFixture f;
  auto gone = f.Target("gone");
  auto kept = f.Target("kept");
  std::weak_ptr<ScheduledTarget> watch = gone;
  f.scheduler.Schedule(kStartSeconds, std::weak_ptr(gone), &ScheduledTarget::Fire);
  f.scheduler.Schedule(kStartSeconds, std::weak_ptr(kept), &ScheduledTarget::Fire);
  gone.reset();
  // Expired while its callback is still queued, which shows that the queue does not own the
  // object.
  EXPECT(watch.expired());
  f.scheduler.Process();
  // The callback of the destroyed target is passed over silently and does not stop the one after
  // it.
  EXPECT(f.log == std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace zuraradi::zuvo
