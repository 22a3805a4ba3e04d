/*
 * Checks the two counters of the tag library through the values and metadata they export. Totals
 * publishes a snapshot of a counter and reads its cells into a map. The loss test compares such
 * maps from before and after an increment, and the other test looks the counters up in the
 * metamonitoring root.
 */
#include "stats/norvik/monitoring/tag_propagation_slis.h"

#include <algorithm>
#include <map>
#include <string>

#include "monitoring/pylonex/public/metric_set.h"
#include "monitoring/pylonex/public/root.h"
#include "testing/test.h"

namespace stats_norvik {
namespace internal {
namespace {

// The exported totals of a one-field counter, by field value.
std::map<std::string, int64_t> Totals(TextFieldCounter& counter) {
  const auto snapshot = counter.trigger()->RunCallback();
  // Refers to the snapshot by address, so the snapshot has to stay alive until the cells have been
  // read.
  const monitoring::pylonex::CallbackTrigger::ScopedPublication publication(&snapshot);
  std::map<std::string, int64_t> totals;
  counter.metric()->ApplyToEachCell([&](const monitoring::pylonex::GenericCell* cell) {
    monitoring::pylonex::StreamValue value;
    cell->ToStreamValue(&value);
    totals[std::get<std::string>(cell->GetDynamicFieldTuple()[0])] = value.int64_value();
  });
  return totals;
}

TEST_CASE("Tag losses count under their reason's name, or under unknown") {
  struct Case {
    int count;
    int reason;
    const char* name;
  };
  // Reasons 0 to 9 have names; 10 and -1 lie just outside on either side and share one cell, which
  // grows by 2 and then by 5.
  const Case cases[] = {
      {3, 2, "tag_value_quota_exceeded"}, {1, 0, "empty_tag_key"},  {4, 9, "tagging_collision"},
      {2, 10, "unknown"},                 {5, -1, "unknown"},       {1, 8, "large_tag_entry_size"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.reason);
    // The counter lives as long as the process and may already hold counts, so the expected map
    // starts from the current totals. Comparing whole maps also shows an increment that lands in a
    // wrong cell.
    const std::map<std::string, int64_t> before = Totals(TagLossCounter());
    IncrementTagLossCountBy(c.count, static_cast<TagLossReason>(c.reason));
    std::map<std::string, int64_t> want = before;
    // A name not counted before starts at zero here, matching a cell that first appears with this
    // increment.
    want[c.name] += c.count;
    EXPECT_EQ(Totals(TagLossCounter()), want);
  }
}

TEST_CASE("The library's counters are cumulative metrics of the metamonitoring root") {
  struct Case {
    TextFieldCounter* counter;
    const char* name;
    const char* field;
  };
  const Case cases[] = {
      {&TagLossCounter(), "/stats/norvik/monitoring/tag_loss_count", "loss_reason"},
      {&EncodedTagsetSizeCounter(), "/stats/norvik/monitoring/encoded_tagset_size", "operation"},
  };
  monitoring::pylonex::MetricSet* root =
      monitoring::pylonex::internal::GetMetamonitoringRoot()->metric_set();
  // Declared outside the call so that it lives to the end of the test, past the last use of the
  // metrics listed below.
  monitoring::pylonex::ScopedReferences references;
  const auto registered = root->ReferenceMetrics(&references);
  for (const Case& c : cases) {
    CAPTURE(c.name);
    EXPECT_EQ(c.counter->metric()->name(), c.name);
    EXPECT(c.counter->metric()->field_names() == std::vector<std::string>{c.field});
    EXPECT(c.counter->metric()->metadata().IsCumulative());
    // Compares pointers, so another metric registered under the same name would not pass.
    EXPECT(std::find(registered.begin(), registered.end(), c.counter->metric()) !=
           registered.end());
  }
}

}  // namespace
}  // namespace internal
}  // namespace stats_norvik
