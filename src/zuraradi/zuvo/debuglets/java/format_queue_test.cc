/*
 * Exercises FormatQueue from a single thread: hits go in through Enqueue, leave through
 * FormatAndPop or RemoveAll, and the checks cover which record survived, in what order, and how
 * often the subscribers were called. The collectors need no JVM; they write into the record or
 * append to a shared list of events, so the order of deferred work, formatting and releasing can
 * be compared as plain strings. A small fixture joins the queue, that list and a subscription that
 * counts notifications.
 */
#include "zuraradi/zuvo/debuglets/java/format_queue.h"

#include <memory>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

// A collector that writes its name into the record's condition and logs what happens to it.
class NamedCollector : public CaptureDataCollector {
 public:
  // The event list is borrowed and may be shared by several collectors, which gives their events
  // one common order.
  NamedCollector(std::string name, std::vector<std::string>* events)
      : name_(std::move(name)), events_(events) {}
  void Format(BreakpointModel* breakpoint) const override {
    // Marks the record itself, so that a test can tell from a popped record which collector
    // formatted it.
    breakpoint->condition = "formatted by " + name_;
    events_->push_back("formatted " + name_);
  }
  void ReleaseRefs() override { events_->push_back("released " + name_); }

 private:
  const std::string name_;
  std::vector<std::string>* const events_;
};

// The log message format serves as a label: it tells two hits with the same id apart once one of
// them is popped.
std::unique_ptr<BreakpointModel> Hit(const std::string& id, bool is_final = false,
                                     const std::string& format = "") {
  return BreakpointBuilder()
      .set_id(id)
      .set_is_final_state(is_final)
      .set_log_message_format(format)
      .build();
}

struct QueueFixture {
  // The callback captures this fixture, so the count it raises is the fixture's own member,
  // initialized before the subscription is made.
  QueueFixture() : subscription(queue.Subscribe([this] { ++notifications; })) {}
  std::unique_ptr<NamedCollector> Collector(const std::string& name) {
    return std::make_unique<NamedCollector>(name, &events);
  }

  FormatQueue queue;
  int notifications = 0;
  std::vector<std::string> events;
  // Declared last, hence destroyed first: the queue requires its subscriptions to be gone before
  // it is destroyed.
  std::unique_ptr<FormatQueue::Subscription> subscription;
};

TEST_CASE("A newer hit replaces the queued one of its breakpoint, without a notification") {
  QueueFixture f;
  f.queue.Enqueue(Hit("a", false, "first"), f.Collector("one"));
  f.queue.Enqueue(Hit("b"), nullptr);
  EXPECT_EQ(f.notifications, 2);
  f.queue.Enqueue(Hit("a", false, "second"), f.Collector("two"));
  // Replacing adds no entry, so the count stays at the two made by the first hits of "a" and "b".
  EXPECT_EQ(f.notifications, 2);
  EXPECT_EQ(f.queue.size(), 2u);

  std::unique_ptr<BreakpointModel> first = f.queue.FormatAndPop();
  REQUIRE(first != nullptr);
  EXPECT_EQ(first->id, "a");  // the replacement keeps the entry's place
  EXPECT_EQ(first->log_message_format, "second");
  EXPECT_EQ(first->condition, "formatted by two");
  std::unique_ptr<BreakpointModel> second = f.queue.FormatAndPop();
  EXPECT_EQ(second->id, "b");
  // "b" was queued without a collector, so nothing wrote its condition; popping such a record
  // still works.
  EXPECT_EQ(second->condition, "");
  EXPECT(f.queue.FormatAndPop() == nullptr);
}

TEST_CASE("A queued final record is kept; later hits of it are dropped silently") {
  QueueFixture f;
  f.queue.Enqueue(Hit("a", true, "final"), nullptr);
  f.queue.Enqueue(Hit("a", false, "late"), f.Collector("late"));
  f.queue.Enqueue(Hit("a", true, "another final"), nullptr);
  // Only the first hit added an entry. Neither the interim hit nor the second final record
  // replaces it, and neither drop is for want of room, so neither notifies.
  EXPECT_EQ(f.notifications, 1);
  EXPECT_EQ(f.queue.size(), 1u);
  EXPECT_EQ(f.queue.FormatAndPop()->log_message_format, "final");
}

TEST_CASE("The 101st breakpoint's hit is dropped with a warning and a notification; its final "
          "record is kept") {
  QueueFixture f;
  ::testing::LogRecords log({"format_queue.cc"});
  // The ids b0 to b99 fill the queue to exactly kMaxSize, one entry per breakpoint.
  for (int i = 0; i < 100; ++i) f.queue.Enqueue(Hit("b" + std::to_string(i)), nullptr);
  EXPECT_EQ(f.notifications, 100);
  f.queue.Enqueue(Hit("b100"), f.Collector("dropped"));
  EXPECT_EQ(f.queue.size(), 100u);
  // A drop for want of room notifies as well: 100 added entries and this drop make 101.
  EXPECT_EQ(f.notifications, 101);
  EXPECT(log.Take() == std::vector<std::string>{
                          "W Update of breakpoint b100 dropped: 100 updates wait to be sent"});
  // A final record is the breakpoint's last word: it is queued all the same.
  f.queue.Enqueue(Hit("b100", true, "final"), nullptr);
  // The limit does not bind final records, so the size may pass kMaxSize.
  EXPECT_EQ(f.queue.size(), 101u);
  EXPECT_EQ(f.notifications, 102);
  // The earlier Take removed the drop's warning, so an empty log here shows that the final record
  // caused none.
  EXPECT(log.Take().empty());
  // A queued breakpoint may still be replaced.
  f.queue.Enqueue(Hit("b7", false, "newer"), nullptr);
  EXPECT_EQ(f.queue.size(), 101u);
  // Records come out in order of first arrival: b7 keeps its place although it was replaced after
  // b100 was queued, and b100 comes last.
  for (int i = 0; i < 101; ++i) {
    std::unique_ptr<BreakpointModel> b = f.queue.FormatAndPop();
    EXPECT_EQ(b->id, "b" + std::to_string(i));
    if (i == 7) EXPECT_EQ(b->log_message_format, "newer");
    if (i == 100) EXPECT_EQ(b->log_message_format, "final");
  }
}

TEST_CASE("Null does nothing; a cancelled subscriber hears nothing more") {
  QueueFixture f;
  // A collector alone makes no entry: without a breakpoint there is nothing to queue, hence no
  // notification either.
  f.queue.Enqueue(nullptr, f.Collector("orphan"));
  EXPECT_EQ(f.notifications, 0);
  EXPECT_EQ(f.queue.size(), 0u);
  int second = 0;
  std::unique_ptr<FormatQueue::Subscription> other = f.queue.Subscribe([&second] { ++second; });
  f.queue.Enqueue(Hit("a"), nullptr);
  f.subscription->Cancel();
  // Cancelling twice must be harmless, not least because the destructor cancels again after an
  // explicit Cancel.
  f.subscription->Cancel();
  f.queue.Enqueue(Hit("b"), nullptr);
  EXPECT_EQ(f.notifications, 1);
  // The second subscriber heard "a" and "b", while the fixture's, cancelled in between, heard only
  // "a".
  EXPECT_EQ(second, 2);
  // Destroying the subscription cancels it, so "c" is not counted.
  other.reset();
  f.queue.Enqueue(Hit("c"), nullptr);
  EXPECT_EQ(second, 2);
}

TEST_CASE("An observer may cancel itself, subscribe another and enqueue while it is called") {
  QueueFixture f;
  int self_calls = 0, later_calls = 0;
  std::unique_ptr<FormatQueue::Subscription> self, later;
  // The callback uses `self` by reference, since the pointer is assigned only after Subscribe
  // returns. That is in time here, because nothing is enqueued before then.
  self = f.queue.Subscribe([&] {
    ++self_calls;
    later = f.queue.Subscribe([&later_calls] { ++later_calls; });
    f.queue.Enqueue(Hit("from inside"), nullptr);  // calls the others, not this one again
    self->Cancel();
  });
  f.queue.Enqueue(Hit("a"), nullptr);
  EXPECT_EQ(self_calls, 1);
  // The fixture's observer heard both enqueues; the new one the inner enqueue.
  EXPECT_EQ(f.notifications, 2);
  EXPECT_EQ(later_calls, 1);
  f.queue.Enqueue(Hit("b"), nullptr);
  EXPECT_EQ(self_calls, 1);
  // The hit of "b" reaches the fixture's observer and the one subscribed from inside, but no
  // longer the one that cancelled itself.
  EXPECT_EQ(later_calls, 2);
  EXPECT_EQ(f.notifications, 3);
  // Destroying a subscription from inside its own call works as well.
  std::unique_ptr<FormatQueue::Subscription> dropped;
  int dropped_calls = 0;
  dropped = f.queue.Subscribe([&] {
    ++dropped_calls;
    dropped.reset();
  });
  f.queue.Enqueue(Hit("c"), nullptr);
  f.queue.Enqueue(Hit("d"), nullptr);
  // The hit of "c" makes the callback destroy its own subscription; "d" then finds it gone, so one
  // call remains.
  EXPECT_EQ(dropped_calls, 1);
  EXPECT(dropped == nullptr);
}

TEST_CASE("RemoveAll drops every entry after its collector released its references") {
  QueueFixture f;
  f.queue.Enqueue(Hit("a"), f.Collector("one"));
  f.queue.Enqueue(Hit("b"), nullptr);
  f.queue.Enqueue(Hit("c"), f.Collector("three"));
  f.queue.RemoveAll();
  EXPECT_EQ(f.queue.size(), 0u);
  // The entry without a collector leaves no event, and the others are released in queue order. No
  // "formatted" event appears, as removing does not format.
  EXPECT(f.events == std::vector<std::string>{"released one", "released three"});
  EXPECT(f.queue.FormatAndPop() == nullptr);
}

TEST_CASE("A record's deferred work runs once: when it is taken, before formatting; when removed; "
          "at once when the record is not kept") {
  QueueFixture f;
  // The name is copied into the returned closure because the work may run long after the argument
  // is gone; the fixture is taken by reference and outlives the queued work.
  auto deferred = [&f](const std::string& name) {
    return [&f, name] { f.events.push_back("deferred " + name); };
  };
  f.queue.Enqueue(Hit("a", true), f.Collector("a"), deferred("a"));
  f.queue.Enqueue(Hit("b", true), f.Collector("b"), deferred("b"));
  // Queueing alone runs nothing: the work waits until its entry leaves the queue.
  EXPECT(f.events.empty());
  // A second final record of a queued one is dropped: nobody else would run its work.
  f.queue.Enqueue(Hit("a", true), nullptr, deferred("a again"));
  EXPECT(f.events == std::vector<std::string>{"deferred a again"});
  f.events.clear();

  REQUIRE(f.queue.FormatAndPop() != nullptr);
  // The collector formats only after the deferred work ran, and releases its references last, once
  // the record no longer needs them.
  EXPECT(f.events == (std::vector<std::string>{"deferred a", "formatted a", "released a"}));
  f.events.clear();
  f.queue.RemoveAll();
  EXPECT(f.events == (std::vector<std::string>{"deferred b", "released b"}));
  f.events.clear();
  // The queue is empty by now, so neither another pop nor another removal may run any work a
  // second time.
  EXPECT(f.queue.FormatAndPop() == nullptr);
  f.queue.RemoveAll();
  EXPECT(f.events.empty());

  // A final record replacing a queued interim one keeps its work.
  f.queue.Enqueue(Hit("c"), nullptr);
  f.queue.Enqueue(Hit("c", true), nullptr, deferred("c"));
  EXPECT(f.events.empty());
  REQUIRE(f.queue.FormatAndPop() != nullptr);
  EXPECT(f.events == std::vector<std::string>{"deferred c"});
}

// A collector whose snapshot has `count` unnamed watched values.
class WatchedValuesCollector : public CaptureDataCollector {
 public:
  explicit WatchedValuesCollector(size_t count) : count_(count) {}
  void Format(BreakpointModel* breakpoint) const override {
    breakpoint->evaluated_expressions.clear();
    // Each value holds its index and no name, so any name found after the pop was given by the
    // queue.
    for (size_t i = 0; i < count_; ++i) {
      breakpoint->evaluated_expressions.push_back(
          VariableBuilder().set_value(std::to_string(i)).build());
    }
  }

 private:
  const size_t count_;
};

TEST_CASE("Formatted watched values are named by the record's expressions, as far as both go") {
  // With three expressions, two values take the first two names, while the fourth of four values
  // keeps its empty name.
  const struct {
    size_t values;
    std::vector<std::string> expected_names;
  } kCases[] = {
      {3, {"x", "y + 1", "z"}},
      {2, {"x", "y + 1"}},
      {4, {"x", "y + 1", "z", ""}},
      {0, {}},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.values);
    FormatQueue queue;
    std::unique_ptr<BreakpointModel> hit = Hit("a");
    hit->expressions = {"x", "y + 1", "z"};
    queue.Enqueue(std::move(hit), std::make_unique<WatchedValuesCollector>(c.values));
    std::unique_ptr<BreakpointModel> formatted = queue.FormatAndPop();
    REQUIRE(formatted != nullptr);
    std::vector<std::string> names;
    for (const auto& value : formatted->evaluated_expressions) names.push_back(value->name);
    EXPECT(names == c.expected_names);
  }
}

TEST_CASE("A queue destroyed with entries warns that they are abandoned") {
  ::testing::LogRecords log({"format_queue.cc"});
  {
    // The inner scope ends the queue's life with "a" still queued, so that the warning is logged
    // before the log is read.
    FormatQueue queue;
    queue.Enqueue(Hit("a"), nullptr);
  }
  EXPECT(log.Take() == std::vector<std::string>{"W Pending breakpoint hit reports are abandoned"});
  { FormatQueue empty; }
  EXPECT(log.Take().empty());
}

}  // namespace
}  // namespace zuraradi::zuvo
