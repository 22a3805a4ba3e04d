// Counters under load from several threads at once, with the read-copy-update domain's callback
// thread running, so that retired tables are really freed while readers work: the sanitizer
// builds see any read of a freed table or cell.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dunmerrick/api/base/rcu/rcu.h"
#include "monitoring/pylonex/internal/retired_cells_for_testing.h"
#include "monitoring/pylonex/public/counter.h"
#include "monitoring/pylonex/public/cpu_local_counter.h"
#include "monitoring/pylonex/public/metric_set.h"
#include "testing/test.h"

namespace monitoring {
namespace pylonex {
namespace {

// Sized for two CPUs: a few threads, a few thousand increments each.
constexpr int kStressThreads = 4;
constexpr int kStressRounds = 3000;
constexpr int kSharedTuples = 8;
// Every kNewTupleEvery rounds each thread adds a tuple of its own and one all threads race on.
constexpr int kNewTupleEvery = 10;

std::string OwnTuple(int thread, int round) {
  return "own" + std::to_string(thread) + "_" + std::to_string(round);
}
std::string RacedTuple(int round) { return "raced" + std::to_string(round); }

TEST_CASE("Threads incrementing old and new tuples across growth end with exact totals") {
  const internal::RetiredCellsDrain drain;
  REQUIRE_EQ(::dunmerrick::api::base::rcu::internal::CallbackThreadStarts(), 1);
  for (int pass = 0; pass < 3; ++pass) {
    MetricSet set;
    Counter<std::string, std::string> counter(MetricName("/pylonex/test/stress", &set), "kind",
                                              "name", Metadata("s"));
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    // A reader walking the cells while tables are replaced under it.
    std::thread walker([&] {
      while (!done.load()) {
        int64_t sum = 0;
        counter.impl().ApplyToEachCell([&](const GenericCell* cell) {
          sum += std::stoll(cell->DebugString());
          (void)cell->GetDynamicFieldTuple();
        });
        EXPECT_GE(sum, 0);
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kStressThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kStressThreads) {
        }
        for (int r = 0; r < kStressRounds; ++r) {
          counter.Increment("shared", std::to_string(r % kSharedTuples));
          if (r % kNewTupleEvery == 0) {
            counter.Increment("own", OwnTuple(t, r));
            counter.Increment("raced", RacedTuple(r));
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    done.store(true);
    walker.join();

    std::map<std::string, int64_t> want;
    for (int r = 0; r < kStressRounds; ++r) {
      want["shared|" + std::to_string(r % kSharedTuples)] += kStressThreads;
      if (r % kNewTupleEvery != 0) continue;
      want["raced|" + RacedTuple(r)] += kStressThreads;
      for (int t = 0; t < kStressThreads; ++t) want["own|" + OwnTuple(t, r)] += 1;
    }
    std::map<std::string, int64_t> got;
    counter.impl().ApplyToEachCell([&](const GenericCell* cell) {
      const DynamicFieldTuple tuple = cell->GetDynamicFieldTuple();
      const std::string key =
          std::get<std::string>(tuple[0]) + "|" + std::get<std::string>(tuple[1]);
      EXPECT(got.count(key) == 0);
      got[key] = std::stoll(cell->DebugString());
    });
    EXPECT_EQ(got.size(), want.size());
    EXPECT(got == want);
    // 8 + 300 + 1200 tuples: the table grew five times, from 64 to 2048 buckets.
    EXPECT_EQ(counter.impl().cells().map().bucket_count(), 2048u);
  }
}

TEST_CASE("Threads raising a concurrent counter's old and new keys end with exact totals") {
  MetricSet set;
  CpuLocalCounter<std::string, int> counter(MetricName("/pylonex/test/stress_cpu_local", &set),
                                            "kind", "n", Metadata("s"));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kStressThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kStressThreads) {
      }
      for (int r = 0; r < kStressRounds; ++r) {
        counter.IncrementBy(2, "shared", r % kSharedTuples);
        if (r % kNewTupleEvery == 0) {
          counter.IncrementBy(1, "own", t * kStressRounds + r);
          counter.IncrementBy(1, "raced", r);
        }
      }
    });
  }
  // Snapshots while keys are added.
  for (int i = 0; i < 200; ++i) {
    for (const auto* entry : counter.map().Snapshot()) EXPECT(entry->value != nullptr);
  }
  for (std::thread& t : threads) t.join();
  std::map<std::pair<std::string, int>, int64_t> got;
  for (const auto* entry : counter.map().Snapshot()) {
    const auto key =
        std::make_pair(std::string(std::get<0>(entry->key)), std::get<1>(entry->key));
    EXPECT(got.count(key) == 0);
    got[key] = entry->value->Sum();
  }
  std::map<std::pair<std::string, int>, int64_t> want;
  for (int r = 0; r < kStressRounds; ++r) {
    want[{"shared", r % kSharedTuples}] += 2 * kStressThreads;
    if (r % kNewTupleEvery != 0) continue;
    want[{"raced", r}] += kStressThreads;
    for (int t = 0; t < kStressThreads; ++t) want[{"own", t * kStressRounds + r}] += 1;
  }
  EXPECT(got == want);
}

}  // namespace
}  // namespace pylonex
}  // namespace monitoring
