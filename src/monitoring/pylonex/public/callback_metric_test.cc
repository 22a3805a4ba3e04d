/*
 * Exercises callback metrics from both sides: what a callback records and what a reader then sees.
 * Collections are played by hand, running a trigger, publishing its snapshot and walking the
 * metric's cells on one thread. Other cases cover the trigger's decision tree and registration,
 * the process-wide serial counter, and the checks that abort. Cases that end the process, or need
 * an untouched serial counter, run in a child process.
 */
#include "monitoring/pylonex/public/callback_metric.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/flags/flag.h"
#include "monitoring/pylonex/internal/timestamp.h"
#include "monitoring/pylonex/public/metric_set.h"
#include "monitoring/pylonex/public/root.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace monitoring {
namespace pylonex {
namespace {

using LabelledMetric = CallbackMetric<long, std::string, int>;

// What a reader of `metric` sees after the trigger's callback ran: each cell's field tuple as
// text, then its value, timestamp and reset timestamp.
std::vector<std::string> CollectCallbackCells(CallbackTrigger* trigger, const GenericMetric& metric) {
  const CallbackTrigger::TriggerSnapshot snapshot = trigger->RunCallback();
  // Declared after the snapshot so that it is destroyed first; its destructor still reads the
  // snapshot's outputs.
  const CallbackTrigger::ScopedPublication publication(&snapshot);
  std::vector<std::string> cells;
  metric.ApplyToEachCell([&](const GenericCell* cell) {
    std::string text;
    for (const DynamicFieldValue& v : cell->GetDynamicFieldTuple()) {
      text += std::holds_alternative<int>(v) ? std::to_string(std::get<int>(v))
                                             : std::get<std::string>(v);
      text += "|";
    }
    // Starts at -1 so that a PrintHTML that failed to write the timestamp would show up as @-1 in
    // the text.
    int64_t timestamp = -1;
    text += cell->PrintHTML(&timestamp);
    text += "@" + std::to_string(timestamp) + "/" +
            std::to_string(cell->reset_timestamp());
    StreamValue value;
    cell->ToStreamValue(&value);
    // A timestamp of 0 must leave the stream value's field unset, not set to 0.
    EXPECT_EQ(value.has_timestamp(), timestamp != 0);
    cells.push_back(text);
  });
  return cells;
}

TEST_CASE("SetWithTimestamps keeps outputs not older than their reset timestamp") {
  // Declared first so that it is destroyed last: the destructors of the metric and the trigger
  // both unregister.
  MetricSet set;
  std::unique_ptr<LabelledMetric> metric(LabelledMetric::New(
      MetricName("/cb/labelled", &set), "name", "port", Metadata("l")));
  std::vector<bool> results;
  CallbackTrigger::Options options;
  // Serves as the default for outputs recorded with plain Set; it appears below as the /3 of the
  // fourth output.
  options.reset_timestamp = 3;
  CallbackTrigger trigger(
      [&] {
        // Timestamp 0 skips the comparison, so this is kept although 0 is less than 9.
        results.push_back(metric->SetWithTimestamps(0, 9, 1000, "zero", 1));
        // 5 is before the reset at 6, so nothing is recorded and the call returns false.
        results.push_back(metric->SetWithTimestamps(5, 6, 2000, "early", 2));
        // Equal timestamps pass, because only a strictly smaller one is refused.
        results.push_back(metric->SetWithTimestamps(6, 6, 3000, "equal", 3));
        // The invalid byte is replaced by '?' when the output copies its fields, giving "bad?".
        metric->Set(4000, std::string("bad\xFF"), -4);
      },
      options, {metric.get()});
  testing::LogRecords records({"metric_name.cc"});
  EXPECT_EQ(CollectCallbackCells(&trigger, *metric),
            (std::vector<std::string>{"zero|1|1,000@0/9", "equal|3|3,000@6/6",
                                      "bad?|-4|4,000@0/3"}));
  EXPECT_EQ(results, (std::vector<bool>{true, false, true}));
  // One line only: reading the cell validates the stored text again, but by then it is already
  // corrected.
  EXPECT_EQ(records.Take(), (std::vector<std::string>{
                                "E Metric fields must be valid UTF-8 strings: 'bad\\377'"}));
  // Outside a collection nothing is published.
  int cells = 0;
  // The helper's publication ended when it returned, so the serial is no longer listed for this
  // thread.
  metric->ApplyToEachCell([&](const GenericCell*) { ++cells; });
  EXPECT_EQ(cells, 0);
}

TEST_CASE("A trigger is registered, builds its decision tree and takes its reset timestamp") {
  MetricSet set;
  std::unique_ptr<CallbackMetric<long>> a(
      CallbackMetric<long>::New(MetricName("/cb/a", &set), Metadata("a")));
  std::unique_ptr<CallbackMetric<long>> b(
      CallbackMetric<long>::New(MetricName("/cb/b", &set), Metadata("b")));
  CallbackTrigger::Options capped;
  capped.min_interval_secs = 0.5;
  // No reset timestamp and no clock are given, so the constructor reads the current time; it must
  // fall between this reading and the one taken after.
  const int64_t before = internal::GetCurrentTimestamp();
  CallbackTrigger both([] {}, capped, {a.get(), b.get()});
  EXPECT_GE(both.reset_timestamp(), before);
  EXPECT_LE(both.reset_timestamp(), internal::GetCurrentTimestamp());
  // The metrics keep the order they were passed in, and the cap comes after them.
  EXPECT_EQ(both.trigger()->DebugString(),
            "ConjunctiveTrigger(DisjunctiveTrigger(MetricTrigger('/cb/a'), "
            "MetricTrigger('/cb/b')), CappedTrigger)");
  CallbackTrigger plain([] {}, CallbackTrigger::Options(), {a.get()});
  EXPECT_EQ(plain.trigger()->DebugString(), "MetricTrigger('/cb/a')");
  // Both are in the set: registering either again is refused.
  const testing::ChildResult r = testing::RunInChild([&] { set.RegisterCallbackTrigger(&plain); });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check failed: p.second"), std::string::npos);

  testing::LogRecords records({"callback_metric.cc"});
  // With no metrics and strict checks off, the constructor logs and returns early, leaving a
  // trigger without a decision object.
  CallbackTrigger inert([] {}, CallbackTrigger::Options(), {});
  EXPECT(inert.trigger() == nullptr);
  EXPECT_EQ(records.Take(), (std::vector<std::string>{
                                "E CallbackTrigger cannot be registered without a metric."}));
}

TEST_CASE("Serials count up across threads (threads)") {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<uint64_t>> taken(kThreads);
  const uint64_t first = CallbackTrigger::GenerateSerial();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&taken, t] {
      for (int i = 0; i < kPerThread; ++i) taken[t].push_back(CallbackTrigger::GenerateSerial());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<uint64_t> all;
  for (const auto& list : taken) {
    // Each thread must see its own serials rise, whatever the interleaving with the others.
    EXPECT(std::is_sorted(list.begin(), list.end()));
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  // 4 threads taking 200 each yield 800 serials. Sorted, they must run from first + 1 to first +
  // 800 without gap or repeat, and the next call gives first + 801. This needs nothing else to
  // draw serials meanwhile.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], first + 1 + i);
  EXPECT_EQ(CallbackTrigger::GenerateSerial(), first + 1 + all.size());
}

TEST_CASE("The first serials of a fresh process are 0, 1, 2 (fresh process)") {
  // The counter is shared by the whole process and each callback metric built by another case
  // takes a serial, so 0 can only be expected in a new process. The name passed below must match
  // this case's name exactly.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r =
        testing::RunTestCaseInFreshProcess("The first serials of a fresh process are 0, 1, 2 (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  uint64_t serials[3];
  std::thread other([&] { serials[0] = CallbackTrigger::GenerateSerial(); });
  // Joining before the next call fixes the order, so each serial has one expected value even
  // though two are drawn on other threads.
  other.join();
  serials[1] = CallbackTrigger::GenerateSerial();
  std::thread third([&] { serials[2] = CallbackTrigger::GenerateSerial(); });
  third.join();
  EXPECT_EQ(serials[0], 0u);
  EXPECT_EQ(serials[1], 1u);
  EXPECT_EQ(serials[2], 2u);
}

TEST_CASE("Setting a callback metric outside its trigger's callback ends the process") {
  const testing::ChildResult outside = testing::RunInChild([] {
    MetricSet set;
    auto* metric = CallbackMetric<long>::New(MetricName("/cb/outside", &set), Metadata("o"));
    // No callback is running here, so the thread's buffer pointer is null and the first check in
    // GetOutputBuffer fails.
    metric->Set(1);
  });
  CAPTURE(outside.output);
  EXPECT(outside.Aborted());
  // The expected text contains the checked expression itself, so renaming buffer in
  // GetOutputBuffer changes this message.
  EXPECT_NE(outside.output.find("Check failed: buffer != nullptr : CallbackMetric '/cb/outside' "
                                "can only be set within a callback registered with a "
                                "CallbackTrigger."),
            std::string::npos);

  const testing::ChildResult other_trigger = testing::RunInChild([] {
    // The second check in GetOutputBuffer runs only under strict checks.
    core::SetFlag(&FLAGS_pylonex_strict_sanity_checks, true);
    MetricSet set;
    auto* mine = CallbackMetric<long>::New(MetricName("/cb/mine", &set), Metadata("m"));
    auto* theirs = CallbackMetric<long>::New(MetricName("/cb/theirs", &set), Metadata("t"));
    // The trigger is bound to mine but its callback sets theirs. A buffer exists, so the first
    // check passes and the one on the metric's name fails.
    CallbackTrigger trigger([&] { theirs->Set(1); }, CallbackTrigger::Options(), {mine});
    trigger.RunCallback();
  });
  CAPTURE(other_trigger.output);
  EXPECT(other_trigger.Aborted());
  EXPECT_NE(other_trigger.output.find(
                "Check failed: current_callbacktrigger->get()->WouldTrigger(patterns) : "
                "CallbackMetric '/cb/theirs' can only be set within a callback registered with a "
                "CallbackTrigger which triggers when '/cb/theirs' is collected."),
            std::string::npos);
}

}  // namespace
}  // namespace pylonex
}  // namespace monitoring
