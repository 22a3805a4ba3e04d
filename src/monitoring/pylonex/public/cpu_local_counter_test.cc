/*
 * Drives a per-CPU counter through its increments and reads the results back as a collector would:
 * Collect runs the trigger's callback, publishes the snapshot it returns, and copies the cells out
 * while that publication is in scope. The checks compare those copies, and in places the counter's
 * own map, with totals worked out by hand or alongside the increments. One set of checks runs
 * twice, in this process and in a child that re-executes the binary with restartable sequences
 * disabled. Every test makes its own MetricSet before the counter, so the set is destroyed after
 * the metric that registers in it.
 */
#include "monitoring/pylonex/public/cpu_local_counter.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dunmerrick/api/base/percpu.h"
#include "monitoring/pylonex/internal/timestamp.h"
#include "monitoring/pylonex/public/metric_set.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace monitoring {
namespace pylonex {
namespace {

// Set in the re-executed child so that the test body checks the totals there instead of starting
// yet another child.
constexpr char kSlowModeChildVariable[] = "PYLONEX_CPU_LOCAL_COUNTER_SLOW_CHILD";

struct Exported {
  int64_t value;
  int64_t timestamp;
  int64_t reset_timestamp;
};

// What a collector sees of `counter`: by field values joined with '|'.
template <typename Counter>
std::map<std::string, Exported> Collect(const Counter& counter) {
  // The snapshot has to outlive the publication that points to it; declared first, it is destroyed
  // last.
  const CallbackTrigger::TriggerSnapshot snapshot = counter.trigger()->RunCallback();
  const CallbackTrigger::ScopedPublication publication(&snapshot);
  std::map<std::string, Exported> cells;
  counter.metric()->ApplyToEachCell([&](const GenericCell* cell) {
    std::string key;
    for (const DynamicFieldValue& v : cell->GetDynamicFieldTuple()) {
      // The separator depends on the key so far being non-empty, so the tuple ("", 0) gives "0"
      // and not "|0".
      if (!key.empty()) key += "|";
      key += std::holds_alternative<int>(v) ? std::to_string(std::get<int>(v))
                                            : std::get<std::string>(v);
    }
    StreamValue value;
    cell->ToStreamValue(&value);
    // Two cells for one tuple would otherwise go unnoticed, because the assignment below
    // overwrites the earlier one.
    EXPECT(cells.count(key) == 0);
    cells[key] = {value.int64_value(), value.timestamp(), cell->reset_timestamp()};
  });
  return cells;
}

// Exports of a two-field counter: totals, and first-increment times as reset timestamps.
void CheckExportedTotals() {
  MetricSet set;
  CpuLocalCounter<std::string, int> counter(MetricName("/pylonex/test/cpu_local/export", &set),
                                            "op", "code", Metadata("e"));
  // The declaration gives just a description, so the CUMULATIVE annotation has to come from the
  // counter itself.
  EXPECT(counter.metric()->metadata().IsCumulative());
  const int64_t before_a = internal::GetCurrentTimestamp();
  counter.IncrementBy(3, "a", 1);
  const int64_t after_a = internal::GetCurrentTimestamp();
  // Keeps the two first-increment windows apart, so a reset time taken from the wrong cell falls
  // outside the window it is checked against.
  usleep(2000);
  const int64_t before_b = internal::GetCurrentTimestamp();
  counter.IncrementBy(-1, "b", -7);
  const int64_t after_b = internal::GetCurrentTimestamp();
  // With the first increment of 3 this makes 3 + 1000 * 2 = 2003 for "a|1"; "b|-7" ends at -1 + 5
  // = 4, so negative amounts count too.
  for (int i = 0; i < 1000; ++i) counter.IncrementBy(2, "a", 1);
  counter.IncrementBy(5, "b", -7);
  counter.IncrementBy(1, "a", 2);
  const int64_t before_export = internal::GetCurrentTimestamp();
  const std::map<std::string, Exported> cells = Collect(counter);
  const int64_t after_export = internal::GetCurrentTimestamp();
  REQUIRE_EQ(cells.size(), 3u);
  const std::map<std::string, int64_t> want = {{"a|1", 2003}, {"b|-7", 4}, {"a|2", 1}};
  for (const auto& [key, total] : want) {
    CAPTURE(key);
    REQUIRE(cells.count(key) == 1);
    const Exported& e = cells.at(key);
    EXPECT_EQ(e.value, total);
    EXPECT_GE(e.timestamp, before_export);
    EXPECT_LE(e.timestamp, after_export);
  }
  // Later increments of the same tuple must leave its reset time alone, hence the upper bound
  // taken right after the first one.
  EXPECT_GE(cells.at("a|1").reset_timestamp, before_a);
  EXPECT_LE(cells.at("a|1").reset_timestamp, after_a);
  EXPECT_GE(cells.at("b|-7").reset_timestamp, before_b);
  EXPECT_LE(cells.at("b|-7").reset_timestamp, after_b);
}

TEST_CASE("An export gives each tuple its total, stamped now, reset at its first increment") {
  CheckExportedTotals();
}

TEST_CASE("The same totals in slow per-CPU mode (re-executes this binary)") {
  namespace percpu = ::base::subtle::percpu;
  if (getenv(kSlowModeChildVariable) != nullptr) {
    // Shows that the environment variable took effect; without this the child could pass while
    // running in the ordinary mode.
    REQUIRE_EQ(percpu::PerCpuState(), 0);
    CheckExportedTotals();
    // The parent looks for this text, since an exit status of 0 alone does not show that this
    // branch ran.
    fprintf(stderr, "slow mode checked\n");
    return;
  }
  const testing::ChildResult r = testing::RunInChild([] {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) _exit(90);
    // readlink writes no terminating null and returns the length, so the buffer is cut to the
    // bytes it filled.
    self.resize(static_cast<size_t>(n));
    // Both variables must be set before execv, which hands the current environment to the new
    // program image.
    setenv("DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES", "1", 1);
    setenv(kSlowModeChildVariable, "1", 1);
    const char* argv[] = {self.c_str(),
                          "--test-case=The same totals in slow per-CPU mode*",
                          "--no-version", nullptr};
    execv(self.c_str(), const_cast<char* const*>(argv));
    // Reached only when execv fails; 91 here and 90 above tell the two failures apart in the exit
    // status.
    _exit(91);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("slow mode checked"), std::string::npos);
}

TEST_CASE("The 4th key doubles the table to 8 buckets and the 7th to 16; every key stays") {
  MetricSet set;
  CpuLocalCounter<std::string> counter(MetricName("/pylonex/test/cpu_local/growth", &set), "k",
                                       Metadata("g"));
  // The expected sizes keep the table at most three quarters full: 4 buckets hold 3 keys, 8 hold
  // 6, 16 hold 12, and the 13th key moves to 32.
  const std::map<int, size_t> buckets_after = {{1, 4},  {3, 4},   {4, 8},  {6, 8},
                                               {7, 16}, {12, 16}, {13, 32}};
  for (int i = 1; i <= 13; ++i) {
    counter.IncrementBy(i, "key" + std::to_string(i));
    CAPTURE(i);
    auto it = buckets_after.find(i);
    if (it != buckets_after.end()) EXPECT_EQ(counter.map().table().bucket_count(), it->second);
    EXPECT_EQ(counter.map().Snapshot().size(), static_cast<size_t>(i));
    // Looking up every earlier key after each insertion pins a key lost in a rehash to the
    // insertion that lost it.
    for (int j = 1; j <= i; ++j) {
      // The view refers to a temporary string that lives until the end of this full expression; a
      // tuple kept in a variable would dangle.
      EXPECT(counter.map().table().Find(std::tuple<std::string_view>("key" + std::to_string(j))) !=
             nullptr);
    }
  }
  const std::map<std::string, Exported> cells = Collect(counter);
  EXPECT_EQ(cells.size(), 13u);
  for (int i = 1; i <= 13; ++i) EXPECT_EQ(cells.at("key" + std::to_string(i)).value, i);
}

TEST_CASE("Keys that differ in one byte, in length or in their integer are counted apart") {
  MetricSet set;
  CpuLocalCounter<std::string, int> counter(MetricName("/pylonex/test/cpu_local/keys", &set), "t",
                                            "n", Metadata("k"));
  // Lengths around the 8-byte steps of the comparison, each with neighbours that differ in the
  // first byte, the last byte or the length.
  std::vector<std::string> texts = {""};
  for (size_t length : {1, 7, 8, 9, 15, 16, 17, 24}) {
    const std::string base(length, 'x');
    texts.push_back(base);
    texts.push_back("y" + base.substr(1));
    texts.push_back(base.substr(0, length - 1) + "z");
  }
  std::map<std::string, int64_t> want;
  // Each new key gets a weight one higher, so the 75 keys have the distinct totals 2, 4, up to
  // 150, and merged or swapped keys cannot match.
  int64_t weight = 1;
  for (const std::string& text : texts) {
    for (int n : {0, 1, -1}) {
      const std::string key = text + "|" + std::to_string(n);
      if (want.count(key) > 0) continue;
      counter.IncrementBy(weight, text, n);
      // The second increment has to find the cell made by the first, which tests a match as well
      // as an insertion.
      counter.IncrementBy(weight, text, n);
      want[key] = 2 * weight;
      ++weight;
    }
  }
  std::map<std::string, int64_t> got;
  for (const auto& [key, exported] : Collect(counter)) got[key] = exported.value;
  // Collect joins fields with '|' but drops the separator after an empty first text.
  std::map<std::string, int64_t> want_joined;
  // "|-1" becomes "-1", which cannot clash with another key because those from non-empty texts
  // still contain '|'.
  for (const auto& [key, total] : want) want_joined[key[0] == '|' ? key.substr(1) : key] = total;
  EXPECT(got == want_joined);
}

TEST_CASE("Racing first increments of one key make one cell holding every increment") {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // A key is new to a counter just once, so every round builds a fresh counter to repeat the race.
  for (int round = 0; round < 20; ++round) {
    MetricSet set;
    CpuLocalCounter<std::string> counter(MetricName("/pylonex/test/cpu_local/race", &set), "k",
                                         Metadata("r"));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        // Spins until all threads have started, so that their first increments fall close
        // together.
        while (ready.load() < kThreads) {
        }
        for (int i = 0; i < kPerThread; ++i) {
          counter.IncrementBy(1, "shared");
          // New keys while others count: the table grows under the readers.
          if (i % 200 == 0) {
            counter.IncrementBy(1, "t" + std::to_string(t) + "_" + std::to_string(i));
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    const std::map<std::string, Exported> cells = Collect(counter);
    // Each thread adds a key at i = 0, 200, up to 1800, which is 10 keys; with "shared" that makes
    // 1 + 4 * 10 = 41 cells.
    EXPECT_EQ(cells.size(), 1u + kThreads * (kPerThread / 200));
    EXPECT_EQ(cells.at("shared").value, int64_t{kThreads} * kPerThread);
    EXPECT_EQ(counter.map().Snapshot().size(), cells.size());
  }
}

TEST_CASE("A concurrent counter declared as a gauge exports as one; exporting twice is fatal") {
  MetricSet set;
  // The value must be exactly "true", the text IsGauge compares with.
  CpuLocalCounter<std::string> gauge(MetricName("/pylonex/test/cpu_local/gauge", &set), "k",
                                     Metadata("g").SetAnnotation(kGaugeAnnotation, "true"));
  EXPECT(gauge.metric()->metadata().IsGauge());
  EXPECT(!gauge.metric()->metadata().IsCumulative());
  // The counter already exports from its constructor, so a second start ends the process and has
  // to run in a child.
  const testing::ChildResult r = testing::RunInChild([&] {
    gauge.StartExporting(MetricName("/pylonex/test/cpu_local/again", &set), "k", Metadata("a"));
  });
  EXPECT(r.Aborted());
  // Ties the abort to the check on the existing metric rather than to some other failure.
  EXPECT_NE(r.output.find("!metric_"), std::string::npos);
}

}  // namespace
}  // namespace pylonex
}  // namespace monitoring
