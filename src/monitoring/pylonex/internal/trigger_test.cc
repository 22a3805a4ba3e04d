/*
 * Tests the leaves alone, then trees built from them, then the construction rules. Time comes from
 * a manual clock, so the interval test never waits. Rules that end the process are tried in a
 * child process, where the abort and its message can be observed.
 */
#include "monitoring/pylonex/internal/trigger.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/time/time.h"
#include "monitoring/pylonex/public/metric.h"
#include "monitoring/pylonex/public/metric_set.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "util/time/testing/manual_clock.h"

namespace monitoring {
namespace pylonex {
namespace internal {
namespace {

// Built with push_back because a braced list would have to copy its elements, and a unique_ptr
// cannot be copied.
std::vector<std::unique_ptr<Trigger>> TriggerPair(std::unique_ptr<Trigger> a,
                                                  std::unique_ptr<Trigger> b) {
  std::vector<std::unique_ptr<Trigger>> list;
  list.push_back(std::move(a));
  list.push_back(std::move(b));
  return list;
}

// The false rows mark the limits of prefix matching: a prefix needs its final slash, and a slash
// after the full name matches nothing.
TEST_CASE("A metric trigger matches its name, directory prefixes and the empty pattern") {
  MetricSet set;
  Metric<long> metric(MetricName("/pylonex/entity/num_total", &set), Metadata("n"));
  MetricTrigger trigger(metric);
  struct Case {
    std::vector<std::string_view> patterns;
    bool triggered;
  };
  const Case cases[] = {
      {{"/pylonex/entity/num_total"}, true},
      {{"/pylonex/entity/"}, true},
      {{"/pylonex/"}, true},
      {{""}, true},
      {{"/pylonex/entity"}, false},
      {{"/pylonex/entity/num"}, false},
      {{"/pylonex/entity/num_total/"}, false},
      {{}, false},
      {{"/other", "/pylonex/"}, true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.patterns.size());
    // back() is not valid on an empty vector, which one of the rows has.
    CAPTURE(c.patterns.empty() ? std::string_view("(none)") : c.patterns.back());
    EXPECT_EQ(trigger.IsTriggered(c.patterns), c.triggered);
    // A metric trigger keeps no changing state, so asking with or without effect must give the
    // same answer.
    EXPECT_EQ(trigger.WouldTrigger(c.patterns), c.triggered);
  }
}

// Also checks that one capped child makes the whole tree stateful, and what compounds without
// children answer.
TEST_CASE("Triggers describe themselves") {
  MetricSet set;
  Metric<long> a(MetricName("/t/a", &set), Metadata("a"));
  Metric<long> b(MetricName("/t/b", &set), Metadata("b"));
  DisjunctiveTrigger either(
      TriggerPair(std::make_unique<MetricTrigger>(a), std::make_unique<MetricTrigger>(b)));
  EXPECT_EQ(either.DebugString(), "DisjunctiveTrigger(MetricTrigger('/t/a'), MetricTrigger('/t/b'))");
  EXPECT(either.IsIdempotent());
  ConjunctiveTrigger capped(
      TriggerPair(std::make_unique<MetricTrigger>(a), std::make_unique<CappedTrigger>(1.0)));
  EXPECT_EQ(capped.DebugString(), "ConjunctiveTrigger(MetricTrigger('/t/a'), CappedTrigger)");
  EXPECT_FALSE(capped.IsIdempotent());
  ConjunctiveTrigger empty({});
  EXPECT_EQ(empty.DebugString(), "ConjunctiveTrigger()");
  EXPECT(empty.IsIdempotent());
  EXPECT(empty.IsTriggered({"/x"}));
  DisjunctiveTrigger empty_or({});
  EXPECT_EQ(empty_or.DebugString(), "DisjunctiveTrigger()");
  EXPECT_FALSE(empty_or.IsTriggered({"/x"}));
}

TEST_CASE("A capped conjunction runs once per interval and only for matching requests") {
  MetricSet set;
  Metric<long> metric(MetricName("/t/capped", &set), Metadata("c"));
  util::ManualClock clock(core::FromUnixSeconds(1000));
  auto capped = std::make_unique<CappedTrigger>(10.0);
  // The clock has to be set before the trigger moves into the tree, after which this pointer is
  // null. The clock is declared before the tree and so outlives it.
  capped->set_clock(&clock);
  ConjunctiveTrigger trigger(TriggerPair(std::make_unique<MetricTrigger>(metric), std::move(capped)));
  // Spends the allowance at 1000 s; the next request at the same time is refused.
  EXPECT(trigger.IsTriggered({"/t/capped"}));
  EXPECT_FALSE(trigger.IsTriggered({"/t/capped"}));
  // Still true although the limiter has just refused, because WouldTrigger does not consult it.
  EXPECT(trigger.WouldTrigger({"/t/capped"}));
  EXPECT_FALSE(trigger.WouldTrigger({"/t/other"}));
  // Exactly one interval. The request for "/t/other" stops at the metric trigger, and the success
  // after it shows that the allowance was still there.
  clock.Advance(core::Seconds(10));
  // A request for another metric does not use up the allowance.
  EXPECT_FALSE(trigger.IsTriggered({"/t/other"}));
  EXPECT(trigger.IsTriggered({"/t/capped"}));
  EXPECT_FALSE(trigger.IsTriggered({"/t/capped"}));
}

// Each row breaks one rule and names the text that its failed check must print.
TEST_CASE("Misplaced or extra stateful triggers end the process at construction") {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing and build their triggers
    // inside the child process.
    void (*build)();
    const char* text;
  };
  const Case cases[] = {
      {"two capped",
       [] {
         ConjunctiveTrigger t(TriggerPair(std::make_unique<CappedTrigger>(1.0),
                                          std::make_unique<CappedTrigger>(1.0)));
       },
       "Check failed: !has_state : At most one stateful trigger allowed in compound trigger."},
      {"capped first in a conjunction",
       [] {
         // The empty conjunction is an idempotent filler: with a single stateful child the count
         // is right, and only its position fails.
         ConjunctiveTrigger t(TriggerPair(std::make_unique<CappedTrigger>(1.0),
                                          std::make_unique<ConjunctiveTrigger>(
                                              std::vector<std::unique_ptr<Trigger>>())));
       },
       "Check failed: IsIdempotent() || !triggers.back()->IsIdempotent() : Stateful trigger must "
       "be evaluated last in conjunctive trigger."},
      {"capped last in a disjunction",
       [] {
         // The mirror image: the filler comes first and the capped trigger last, which a
         // disjunction refuses.
         DisjunctiveTrigger t(TriggerPair(std::make_unique<ConjunctiveTrigger>(
                                              std::vector<std::unique_ptr<Trigger>>()),
                                          std::make_unique<CappedTrigger>(1.0)));
       },
       "Check failed: IsIdempotent() || !triggers.front()->IsIdempotent() : Stateful trigger "
       "must be evaluated first in disjunctive trigger."},
      {"asking a capped trigger through the base",
       [] {
         CappedTrigger capped(1.0);
         // The qualified call bypasses the override in CappedTrigger and reaches the base version,
         // whose check refuses a stateful trigger.
         static_cast<const Trigger&>(capped).Trigger::WouldTrigger({});
       },
       "Check failed: IsIdempotent()"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const testing::ChildResult r = testing::RunInChild(c.build);
    CAPTURE(r.output);
    // Both are needed: the abort shows that the process ended, the text that it ended for the
    // expected reason.
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.text), std::string::npos);
  }
}

}  // namespace
}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring
