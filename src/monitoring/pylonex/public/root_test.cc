/*
 * Checks which roots a process ends up with, how they are counted, and that their labels and
 * location are computed once and kept. The root module is created once per process, with the
 * preset count then in the environment, so the cases that need three presets or an untouched
 * module run in a fresh process. Cases that expect an exit or an abort run in a child, which the
 * parent judges by its status and output. The entity counts are absolute and process-wide: a
 * further root created in the main process before the first case would break its numbers.
 */
#include "monitoring/pylonex/public/root.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "monitoring/pylonex/internal/root_labels.h"
#include "monitoring/pylonex/internal/standard_labels.h"
#include "monitoring/pylonex/public/callback_metric.h"
#include "monitoring/pylonex/public/metric_values.msg.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace monitoring {
namespace pylonex {
namespace {

// Sorted because the registry gives the names in no order; in the expected lists the empty name
// comes first and "__PRESET" precedes "__PYLONEX", as 'R' sorts before 'Y'.
std::vector<std::string> SortedRootNames() {
  std::vector<std::string> names = internal::RegisteredRootNames();
  std::sort(names.begin(), names.end());
  return names;
}

// What a reader of the metamonitoring root sees of the entity metrics after their trigger ran.
std::map<std::string, int64_t> CollectEntityCounts() {
  // The callback has to run first, since it is what sets the three metrics; the cells are then
  // read while the publication of its snapshot is still in scope.
  const CallbackTrigger::TriggerSnapshot snapshot = internal::EntityCountTrigger()->RunCallback();
  const CallbackTrigger::ScopedPublication publication(&snapshot);
  std::map<std::string, int64_t> counts;
  ScopedReferences references;
  for (GenericMetric* metric :
       internal::GetMetamonitoringRoot()->metric_set()->ReferenceMetrics(&references)) {
    if (!metric->name().starts_with("/pylonex/entity/")) continue;
    metric->ApplyToEachCell([&](const GenericCell* cell) {
      StreamValue value;
      cell->ToStreamValue(&value);
      // Keyed by metric name alone, so a second cell of the same metric would overwrite the first,
      // and a metric without cells leaves no entry and fails the comparison.
      counts[metric->name()] = value.int64_value();
    });
  }
  return counts;
}

// The total is derived from the other two: (3, 1) expects num_total 2.
std::map<std::string, int64_t> EntityCounts(int64_t created, int64_t destroyed) {
  return {{"/pylonex/entity/created_count", created},
          {"/pylonex/entity/destroyed_count", destroyed},
          {"/pylonex/entity/num_total", created - destroyed}};
}

// A root of another kind than the process-permanent ones, to watch the counts.
class PassingRoot : public Root {
 public:
  // Derives from Root directly because this root has to be destroyed within a test. It passes
  // permanent as true, yet its destruction is expected to be counted, not to end the process.
  PassingRoot() : Root("passing", true) {}
  const std::string& spatial_container() override { return text_; }
  const std::string& spatial_element() override { return text_; }
  const PylonexRootLabels& GetPylonexRootLabels() override { return labels_; }
  const std::vector<std::string>& servers() override { return servers_; }
  const std::string& discovery_prefix() override { return text_; }

 private:
  std::string text_;
  PylonexRootLabels labels_;
  std::vector<std::string> servers_;
};

TEST_CASE("Without preset roots the module holds the default and metamonitoring roots") {
  // A preset count in the environment would add roots and change both the names and the counts
  // below.
  REQUIRE(getenv(kNumPresetRootsEnvName) == nullptr);
  EXPECT_EQ(SortedRootNames(), (std::vector<std::string>{"", "__PYLONEX_METAMONITORING__"}));
  EXPECT_EQ(Root::GetDefault()->name(), "");
  EXPECT_EQ(internal::GetMetamonitoringRoot()->name(), "__PYLONEX_METAMONITORING__");
  EXPECT(internal::GetPresetRoot(0) == nullptr);
  EXPECT_EQ(CollectEntityCounts(), EntityCounts(2, 0));
  {
    PassingRoot passing;
    EXPECT_EQ(CollectEntityCounts(), EntityCounts(3, 0));
  }
  // Destruction raises destroyed_count and leaves created_count at 3, so the total falls back to
  // 2.
  EXPECT_EQ(CollectEntityCounts(), EntityCounts(3, 1));
}

TEST_CASE("PYLONEX_NUM_PRESET_ROOTS=3 adds three preset roots (fresh process)") {
  if (!testing::InFreshProcess()) {
    setenv(kNumPresetRootsEnvName, "3", 1);
    // The child finds this case by its title, so the string must stay identical to the one in
    // TEST_CASE. The variable is set beforehand so that the child has it before its root module is
    // created.
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "PYLONEX_NUM_PRESET_ROOTS=3 adds three preset roots (fresh process)");
    unsetenv(kNumPresetRootsEnvName);
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  REQUIRE_EQ(Root::GetNumPresetRoots(), 3);
  EXPECT_EQ(SortedRootNames(),
            (std::vector<std::string>{"", "__PRESET_0000__", "__PRESET_0001__", "__PRESET_0002__",
                                      "__PYLONEX_METAMONITORING__"}));
  for (int i = 0; i < 3; ++i) {
    REQUIRE(internal::GetPresetRoot(i) != nullptr);
    EXPECT_EQ(internal::GetPresetRoot(i)->name(), "__PRESET_000" + std::to_string(i) + "__");
  }
  EXPECT(internal::GetPresetRoot(3) == nullptr);
  // Two fixed roots plus three presets make 5.
  EXPECT_EQ(CollectEntityCounts(), EntityCounts(5, 0));

  // Each preset root takes the labels of its own entry of the configuration flag.
  PresetRootsConfig config;
  for (int i = 0; i < 3; ++i) {
    PresetRootsConfig_PresetRootConfig_EntityLabel* label =
        config.add_preset_root()->add_entity_label();
    label->set_name("shard");
    label->set_int64_value(10 + i);
  }
  std::string bytes = config.SerializeAsString();
  // Standard base64 of the bytes.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // Three bytes form a 24-bit group that is written as four 6-bit digits; bytes past the end count
  // as zero and their digits become '='. A lone byte 0x4D gives the group 0x4D0000, digits 19 and
  // 16, hence "TQ==". The uint8_t casts keep a negative char from setting the higher bits.
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    encoded += kAlphabet[(group >> 18) & 63];
    encoded += kAlphabet[(group >> 12) & 63];
    encoded += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    encoded += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  // Has to come before the first request for a preset root's labels, because a root keeps what it
  // computed then.
  core::SetFlag(&FLAGS_pylonex_preset_roots_base64, encoded);
  // Asks in descending order, so a root that took the next unused entry instead of the one at its
  // own index would fail: root 2 must show 12 although it is asked first.
  for (int i = 2; i >= 0; --i) {
    CAPTURE(i);
    EXPECT(internal::GetPresetRoot(i)->GetPylonexRootLabels() ==
           (PylonexRootLabels{PylonexRootLabel::Int64("shard", 10 + i)}));
  }
}

TEST_CASE("The preset count: unset, zero, and the values that end the process quietly") {
  struct Case {
    const char* value;
    int count;          // when accepted
    const char* text;   // when refused
  } cases[] = {
      {nullptr, 0, nullptr},
      {"0", 0, nullptr},
      {"6", 6, nullptr},
      {"-1", 0, "Check failed: num_preset_roots >= 0 (-1 vs. 0)"},
      {"two", 0, "Check failed: core::SimpleAtoi(num_preset_env, &num_preset_roots)"},
      {"7", 0, "Check failed: num_preset_roots <= kMaxPresetRoots (7 vs. 6)"},
  };
  // The variable is read at every call, so the accepted values can be tried in this process even
  // after the root module exists.
  for (const Case& c : cases) {
    CAPTURE(c.value == nullptr ? "(unset)" : c.value);
    if (c.value == nullptr) {
      unsetenv(kNumPresetRootsEnvName);
    } else {
      setenv(kNumPresetRootsEnvName, c.value, 1);
    }
    if (c.text == nullptr) {
      EXPECT_EQ(Root::GetNumPresetRoots(), c.count);
    } else {
      // A refused value ends the process, hence the child. A quiet end means a normal exit with
      // status 1 and the check's message, without a stack trace or an abort.
      const testing::ChildResult r = testing::RunInChild([] { Root::GetNumPresetRoots(); });
      EXPECT(r.exited);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_NE(r.output.find(c.text), std::string::npos);
      EXPECT_EQ(r.output.find("*** Check failure stack trace"), std::string::npos);
    }
    unsetenv(kNumPresetRootsEnvName);
  }
}

// The race can be staged once per process, before the module exists.
FRESH_PROCESS_TEST_CASE(RacingFirstUses,
                        "Racing first uses create the root module once (threads)") {
  constexpr int kThreads = 8;
  std::vector<Root*> defaults(kThreads), metas(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Spinning until the flag is set lets the threads start their first calls close together.
      while (!go.load()) {
      }
      // Even threads ask for the default root first and odd ones for the metamonitoring root, so
      // both ways into the module's creation compete. Each thread writes its own elements, which
      // are read after the joins.
      if (i % 2 == 0) {
        defaults[i] = Root::GetDefault();
        metas[i] = internal::GetMetamonitoringRoot();
      } else {
        metas[i] = internal::GetMetamonitoringRoot();
        defaults[i] = Root::GetDefault();
      }
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT(defaults[i] == defaults[0]);
    EXPECT(metas[i] == metas[0]);
  }
  EXPECT(defaults[0] != metas[0]);
  // Equal pointers alone would not reveal surplus roots; a second creation of the two roots would
  // show here as a count above 2.
  EXPECT_EQ(CollectEntityCounts(), EntityCounts(2, 0));
}

FRESH_PROCESS_TEST_CASE(ComputedOnce, "A root computes its labels and spatial location once") {
  // A process-permanent root is never destroyed; it stays reachable for the leak check.
  static std::atomic<int> generated{0};
  static internal::ProcessPermanentRoot* const root =
      new internal::ProcessPermanentRoot("once", [] {
        // The label carries the number of the run that made it, so the value 1 below shows that
        // the first result was kept.
        ++generated;
        return PylonexRootLabels{PylonexRootLabel::Int64("n", generated.load())};
      });
  std::vector<std::thread> threads;
  std::vector<const PylonexRootLabels*> seen(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { seen[i] = &root->GetPylonexRootLabels(); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(generated.load(), 1);
  // Compares addresses, not contents: the callers must get the same stored list, not equal copies.
  for (const PylonexRootLabels* labels : seen) EXPECT(labels == seen[0]);
  EXPECT(*seen[0] == (PylonexRootLabels{PylonexRootLabel::Int64("n", 1)}));

  const std::string element = root->spatial_element();
  const std::string& container = root->spatial_container();
  std::string expected_container, expected_element;
  internal::GetContainerAndElement(&expected_container, &expected_element);
  EXPECT_EQ(container, expected_container);
  EXPECT_EQ(element, expected_element);
  // A repeated request must return the same stored string.
  EXPECT(&root->spatial_container() == &container);
  EXPECT(root->servers().empty());
  EXPECT(root->discovery_prefix().empty());
}

TEST_CASE("The roots' generators: default labels, and the metamonitoring root's additions") {
  const PylonexRootLabels defaults = GetDefaultPylonexRootLabels();
  EXPECT(Root::GetDefault()->GetPylonexRootLabels() == defaults);
  PylonexRootLabels meta = defaults;
  // Labels compare in order, so the addition must come after the default ones.
  meta.push_back(PylonexRootLabel("include_in_metamonitoring_schema", true));
  EXPECT(internal::GetMetamonitoringRoot()->GetPylonexRootLabels() == meta);
}

// The root is created in the child as well, which keeps it out of this process's counts. Unlike a
// refused preset count, this must end in an abort.
TEST_CASE("Destroying a process-permanent root ends the process (child process)") {
  const testing::ChildResult r = testing::RunInChild([] {
    auto* root = new internal::ProcessPermanentRoot("doomed", [] { return PylonexRootLabels(); });
    delete root;
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("monitoring::pylonex::Root::~Root() destructor called on a "
                          "process-permanent root."),
            std::string::npos);
}

}  // namespace
}  // namespace pylonex
}  // namespace monitoring
