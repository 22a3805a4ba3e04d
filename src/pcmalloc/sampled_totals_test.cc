/*
 * Checks that the per-CPU shards of SampledTotals add up exactly while the process-wide size
 * follows only in steps. The first case replays short lists of changes and compares all the sums
 * after each one; the second does the same work from several threads and checks the sums after
 * they have joined. The last two cover the count of used shards and the layout of handles. CPU
 * numbers are passed in as plain arguments, so the results don't depend on where the threads run.
 */
#include "pcmalloc/sampled_totals.h"

#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::kMaxCpus;
using pcmalloc::pcmalloc_internal::SampledTotals;

constexpr int64_t kPeriod = 1000;  // a sampling period; a shard keeps up to 4000 bytes of change

struct Step {
  int cpu;
  int delta;  // 1: a sample taken, -1: one freed
  int64_t bytes;
  bool norvik;
  int64_t process_size;  // the process-wide size after the step
};

TEST_CASE("A CPU's change of the sampled heap reaches the process-wide size once it is four "
          "periods either way, and the sums stay exact") {
  // With a period of 1000 the limit is 4000. In the second case 2500 + 1500 reaches it and 4000
  // moves, and the later 100 stays in the shard. In the third, CPU 3 falls to -4000 and moves
  // that, while CPU 2 still keeps its 3000, so the process-wide size is -4000 but the exact sum is
  // -1000. With a period of 0 the limit is 0, which any kept value meets.
  const struct {
    const char* name;
    int64_t period;
    std::vector<Step> steps;
  } kCases[] = {
      {"samples taken and freed on one CPU stay there",
       kPeriod,
       {{2, 1, 1500, false, 0}, {2, -1, 1500, false, 0}, {2, 1, 3999, false, 0}}},
      {"four periods move the CPU's whole change",
       kPeriod,
       {{2, 1, 2500, false, 0}, {2, 1, 1500, false, 4000}, {2, 1, 100, false, 4000}}},
      {"frees move a shrink of four periods",
       kPeriod,
       {{2, 1, 3000, false, 0}, {3, -1, 3000, false, 0}, {3, -1, 1000, false, -4000}}},
      {"each CPU keeps its own change",
       kPeriod,
       {{0, 1, 3000, false, 0}, {1, 1, 3000, true, 0}, {0, 1, 1000, true, 4000},
        {1, -1, 3000, true, 4000}}},
      {"a CPU outside the table shares the first shard",
       kPeriod,
       {{-1, 1, 3000, false, 0}, {0, 1, 1000, false, 4000}}},
      {"without a sampling period every change moves at once",
       0,
       {{5, 1, 10, false, 10}, {6, -1, 4, true, 6}}},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.name);
    auto totals = std::make_unique<SampledTotals>();
    int64_t exact = 0, norvik = 0, count = 0;
    for (const Step& s : c.steps) {
      totals->Change(s.cpu, s.delta, s.bytes, s.norvik, c.period);
      exact += s.delta * s.bytes;
      if (s.norvik) norvik += s.delta * s.bytes;
      // The count is of samples taken: a free lowers the sizes but not this number.
      if (s.delta > 0) ++count;
      EXPECT_EQ(totals->process_size(), s.process_size);
      EXPECT_EQ(totals->objects_size(), exact);
      EXPECT_EQ(totals->norvik_size(), norvik);
      EXPECT_EQ(totals->no_norvik_size(), exact - norvik);
      EXPECT_EQ(totals->count(), count);
    }
  }
}

TEST_CASE("Threads changing the totals on their CPUs at once leave exact sums and unique "
          "handles") {
  auto totals = std::make_unique<SampledTotals>();
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::vector<int64_t>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Two threads share each CPU, as threads that migrate or are preempted do.
        const int cpu = t % 2;
        totals->Change(cpu, 1, 700 + t, (i & 1) != 0, kPeriod);
        totals->AddFragmentation(cpu, 3);
        handles[t].push_back(totals->NextHandle(cpu));
        // Even rounds free their own sample at once, so only the odd rounds' bytes remain, all of
        // them with norvik set.
        if (i % 2 == 0) totals->Change(cpu, -1, 700 + t, (i & 1) != 0, kPeriod);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  int64_t exact = 0;
  // Half of the rounds leave their bytes: 10000 * (700 + 701 + 702 + 703) = 28060000.
  for (int t = 0; t < kThreads; ++t) exact += int64_t{kRounds / 2} * (700 + t);
  EXPECT_EQ(totals->objects_size(), exact);
  EXPECT_EQ(totals->count(), int64_t{kThreads} * kRounds);
  EXPECT_EQ(totals->fragmentation(), int64_t{3} * kThreads * kRounds);
  // Every kept change is under four periods, so the process-wide size is that close on both CPUs.
  EXPECT_LE(exact - totals->process_size(), 2 * 4 * kPeriod);
  // A shard's kept change can also be negative, when a free follows a move, so the gap is bounded
  // on both sides.
  EXPECT_GE(exact - totals->process_size(), -2 * 4 * kPeriod);
  std::set<int64_t> unique;
  for (const auto& h : handles) unique.insert(h.begin(), h.end());
  EXPECT_EQ(unique.size(), size_t{kThreads} * kRounds);
  // A shard's handle count is raised before it is used and so starts at 1, which keeps even shard
  // 0 from giving out handle 0.
  EXPECT_EQ(unique.count(0), 0u);
}

TEST_CASE("Fragmentation counted on a CPU that changed nothing else is in the sum") {
  auto totals = std::make_unique<SampledTotals>();
  totals->Change(1, 1, 100, false, kPeriod);
  // CPU 7 lies beyond the one shard range used so far, 0 to 1. AddFragmentation must raise the
  // used count to 8, or the sum would stop before this shard and give 2.
  totals->AddFragmentation(7, 40);
  totals->AddFragmentation(1, 2);
  EXPECT_EQ(totals->fragmentation(), 42);
}

TEST_CASE("Handles of different CPUs differ and name their shard") {
  auto totals = std::make_unique<SampledTotals>();
  // The count sits above the 10 shard bits: this is (1 << 10) | 3 = 1027, the next is 1028, and
  // the second handle of CPU 3 is (2 << 10) | 3 = 2051.
  const int64_t first = totals->NextHandle(3);
  const int64_t other_cpu = totals->NextHandle(4);
  const int64_t second = totals->NextHandle(3);
  const int64_t outside = totals->NextHandle(static_cast<int>(kMaxCpus));
  EXPECT_NE(first, other_cpu);
  EXPECT_NE(first, second);
  EXPECT_EQ(first & ((1 << SampledTotals::kHandleShardBits) - 1), 3);
  EXPECT_EQ(other_cpu & ((1 << SampledTotals::kHandleShardBits) - 1), 4);
  EXPECT_EQ(outside & ((1 << SampledTotals::kHandleShardBits) - 1), 0);
  EXPECT_GT(first, 0);
}

}  // namespace
