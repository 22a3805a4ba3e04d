/*
 * Checks that a set keeps one metric per name, that removal waits for readers, and that a set
 * destroyed while non-empty ends the process. Metrics register on construction and unregister on
 * destruction, so the tests drive the set mostly through object lifetimes, and declaration order
 * decides what is released first. The fatal case and the module report run in a child process.
 */
#include "monitoring/pylonex/public/metric_set.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/vornel_initializer.h"
#include "core/synchronization/notification.h"
#include "monitoring/pylonex/public/metric.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"

// The set's module initialiser, which reports the duplicates.
extern VornelInitializer vornel_initializer_module_pylonex_metricset;

namespace monitoring {
namespace pylonex {
namespace {

TEST_CASE("A duplicate name is refused, logged, counted and reported at the module run") {
  MetricSet set;
  testing::LogRecords records({"metric_set.cc", "generic_metric.cc"});
  const int64_t count_before = DuplicateMetricCount();
  const int32_t version_before = set.version();
  auto first = std::make_unique<Metric<long>>(MetricName("/dup/name", &set), Metadata("1"));
  auto second = std::make_unique<Metric<long>>(MetricName("/dup/name", &set), Metadata("2"));
  // Two registrations raise the version by only 1, because a refused one leaves it unchanged.
  EXPECT_EQ(set.version(), version_before + 1);
  EXPECT_EQ(DuplicateMetricCount(), count_before + 1);
  EXPECT_EQ(DuplicateMetricNames().count("/dup/name"), 1u);
  EXPECT(second->metric_sets().empty());
  EXPECT_EQ(records.Take(), (std::vector<std::string>{
                                "W Duplicate metric with name: /dup/name",
                                "I [pylonex] Duplicate metric /dup/name registered."}));
  // The refused metric never unregisters; the first stays in the set.
  second.reset();
  EXPECT_EQ(records.Take(), (std::vector<std::string>{
                                "I [pylonex] Registration failed for /dup/name; skipping "
                                "Unregistration."}));
  // Declared after `first`, so it is destroyed before it. The other way round, unregistering
  // `first` would wait for a reference that nobody could release.
  ScopedReferences references;
  const std::vector<GenericMetric*> metrics = set.ReferenceMetrics(&references);
  REQUIRE_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0], first.get());

  // Removing another object of a registered name changes nothing.
  Metric<long> stranger(MetricName("/dup/stranger", &set), Metadata("s"));
  const int32_t version = set.version();
  // A second set lets `impostor` carry a name that `set` already has without being refused. `set`
  // then finds the name, sees another object behind it and keeps its entry.
  MetricSet other;
  Metric<long> impostor(MetricName("/dup/stranger", &other), Metadata("i"));
  set.Remove(&impostor);
  EXPECT_EQ(records.Take(), (std::vector<std::string>{
                                "W Inconsistency found while uninstalling metric: /dup/stranger"}));
  EXPECT_EQ(set.version(), version);

  // The whole list is matched, so this holds only while no other duplicate name has been refused
  // in the process.
  const testing::ChildResult r = testing::RunInChild(
      [] { vornel_initializer_module_pylonex_metricset.Require(); });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_NE(r.output.find("] duplicate metrics: /dup/name\n"), std::string::npos);
}

TEST_CASE("Remove waits while a reader holds a scoped reference (threads)") {
  MetricSet set;
  auto metric = std::make_unique<Metric<long>>(MetricName("/wait/remove", &set), Metadata("w"));
  auto references = std::make_unique<ScopedReferences>();
  REQUIRE_EQ(set.ReferenceMetrics(references.get()).size(), 1u);
  std::atomic<bool> removed{false};
  core::Notification started;
  std::thread remover([&] {
    started.Notify();
    metric.reset();  // unregisters, which waits for the reference
    removed = true;
  });
  started.WaitForNotification();
  // The set no longer lists the metric once Remove has begun; it waits for the reader.
  while (set.version() < 2) std::this_thread::yield();
  // The version is 1 after the add and 2 once Remove has taken the entry out. Removal has
  // therefore begun, and it cannot finish while `references` lives.
  EXPECT_FALSE(removed.load());
  references.reset();
  remover.join();
  EXPECT(removed.load());
}

TEST_CASE("Destroying a metric set that still holds metrics ends the process, listing them") {
  const testing::ChildResult r = testing::RunInChild([] {
    auto* set = new MetricSet;
    // Both metrics are left undeleted so that the set still holds them. They are added b first,
    // yet the list shows a first because the map orders by name.
    new Metric<long>(MetricName("/left/b", set), Metadata("b"));
    new Metric<long>(MetricName("/left/a", set), Metadata("a"));
    delete set;
  });
  CAPTURE(r.output);
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("MetricSet::~MetricSet() requires that there be no remaining metrics in "
                          "that metric set.  The following metrics are still registered:\n"
                          "  /left/a\n  /left/b"),
            std::string::npos);
}

}  // namespace
}  // namespace pylonex
}  // namespace monitoring
