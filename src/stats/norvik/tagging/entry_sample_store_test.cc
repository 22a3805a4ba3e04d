/*
 * Tests the sample store through its public methods and its priority seam. Fixed priorities make
 * slot choice, displacement and the threshold exact; one test goes through the random draw and
 * checks bounds only, and one runs four threads against a single store. Each test builds its own
 * store but shares the process-wide sampling flag, which a scope object sets first and puts back
 * last.
 */
#include "stats/norvik/tagging/entry_sample_store.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stats/norvik/flags.h"
#include "testing/test.h"

namespace {

struct SampledEntry {
  int id;
};

using Store = stats_norvik::tagging::EntrySampleStore<SampledEntry>;

std::string DescribeSampledEntry(const SampledEntry* entry) {
  return "entry " + std::to_string(entry->id);
}

// Sets the sampling flag for one test and restores it after.
class SamplingFlag {
 public:
  // The old value is read in the initializer list, before the body overwrites the flag; the other
  // order would save the new value.
  explicit SamplingFlag(bool on) : saved_(core::GetFlag(FLAGS_norvik_enable_allocation_samples)) {
    core::SetFlag(&FLAGS_norvik_enable_allocation_samples, on);
  }
  ~SamplingFlag() { core::SetFlag(&FLAGS_norvik_enable_allocation_samples, saved_); }

 private:
  bool saved_;
};

TEST_CASE("With sampling off the store takes nothing and captures no stack") {
  SamplingFlag flag(false);
  Store store;
  SampledEntry entry{1};
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(store.Consider(&entry, DescribeSampledEntry), 0);
  // Priority 0 is not above any threshold, so only the flag can turn this offer away.
  EXPECT_EQ(store.ConsiderWithPriorityForTesting(&entry, DescribeSampledEntry, 0), 0);
  EXPECT(store.SamplesForTesting().empty());
}

TEST_CASE("The store keeps the ten offers of smallest priority") {
  SamplingFlag flag(true);
  Store store;
  std::vector<SampledEntry> entries;
  // All entries are in place before the first address is offered; growing the vector afterwards
  // could move them and leave the store with dangling pointers.
  for (int i = 0; i < 13; ++i) entries.push_back(SampledEntry{i});
  // Eleven offers of falling priority 11, 10, ... 1: the first ten fill slots 1 to 10, the
  // eleventh takes the slot of priority 11.
  for (int i = 0; i < 11; ++i) {
    CAPTURE(i);
    const uint8_t slot =
        store.ConsiderWithPriorityForTesting(&entries[i], DescribeSampledEntry, 11 - i);
    EXPECT_EQ(slot, i < 10 ? i + 1 : 1);
  }
  // With priority 11 displaced, 10 down to 1 remain, so the top of the heap is 10.
  EXPECT_EQ(store.ThresholdForTesting(), 10u);
  // Above the threshold: refused. Equal to the top: taken, in the top's slot (entry 1's).
  EXPECT_EQ(store.ConsiderWithPriorityForTesting(&entries[11], DescribeSampledEntry, 11), 0);
  EXPECT_EQ(store.ConsiderWithPriorityForTesting(&entries[12], DescribeSampledEntry, 10), 2);
  EXPECT_EQ(store.ThresholdForTesting(), 10u);  // priority 9 (entry 2) and the new 10 remain

  const std::vector<Store::Sample> samples = store.SamplesForTesting();
  REQUIRE(samples.size() == 10u);
  std::set<int> kept;
  for (const Store::Sample& sample : samples) {
    REQUIRE(sample.entry != nullptr);
    kept.insert(sample.entry->id);
    EXPECT_EQ(sample.description, DescribeSampledEntry(sample.entry));
    EXPECT_FALSE(sample.creation_stack.empty());
    EXPECT(sample.destruction_stack.empty());
  }
  // Thirteen offers less three: entry 11 was refused, entry 0 (priority 11) was displaced by entry
  // 10, and entry 1 (priority 10) by entry 12.
  EXPECT_EQ(kept, (std::set<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 12}));
  // A displaced sample's slot is reused in place, so the copy in slot order shows the newcomers
  // first.
  EXPECT_EQ(samples[0].entry->id, 10);
  EXPECT_EQ(samples[1].entry->id, 12);
}

TEST_CASE("A destroyed entry's sample stays with its destruction stack") {
  SamplingFlag flag(true);
  Store store;
  SampledEntry first{1}, second{2}, stranger{3};
  // While the store has room, slots follow the order of arrival and not the priority, so 5 gets
  // slot 1 and 6 gets slot 2.
  const uint8_t first_slot = store.ConsiderWithPriorityForTesting(&first, DescribeSampledEntry, 5);
  const uint8_t second_slot =
      store.ConsiderWithPriorityForTesting(&second, DescribeSampledEntry, 6);
  REQUIRE(first_slot == 1);
  REQUIRE(second_slot == 2);
  // Reports that do not match the recorded entry change nothing.
  store.ReportDestruction(&first, 0);
  // Slot 1 records another entry, so the pointer comparison stops this report.
  store.ReportDestruction(&stranger, first_slot);
  // Only two slots exist; the bounds check has to come before slot 3 is indexed.
  store.ReportDestruction(&first, 3);
  // A live entry with the wrong slot: the second entry's sample must not be marked for the first
  // one's destruction.
  store.ReportDestruction(&first, second_slot);
  for (const Store::Sample& sample : store.SamplesForTesting()) {
    EXPECT(sample.entry != nullptr);
    EXPECT(sample.destruction_stack.empty());
  }
  store.ReportDestruction(&first, first_slot);
  const std::vector<Store::Sample> samples = store.SamplesForTesting();
  REQUIRE(samples.size() == 2u);
  // Only the pointer is cleared. The creation stack and the description were stored when the offer
  // was taken, so they can be read without the entry.
  EXPECT(samples[0].entry == nullptr);
  EXPECT_FALSE(samples[0].destruction_stack.empty());
  EXPECT_FALSE(samples[0].creation_stack.empty());
  EXPECT_EQ(samples[0].description, "entry 1");
  EXPECT(samples[1].entry == &second);
  EXPECT(samples[1].destruction_stack.empty());
}

TEST_CASE("Sampling through the one-in-1024 draw fills the store") {
  SamplingFlag flag(true);
  Store store;
  // Sized once, so that the addresses offered stay valid for the whole loop.
  std::vector<SampledEntry> entries(1024 * 40);
  int kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].id = static_cast<int>(i);
    const uint8_t slot = store.Consider(&entries[i], DescribeSampledEntry);
    EXPECT_LE(slot, Store::kMaxSamples);
    // Counts offers taken, including those displaced later, so it can pass ten while the store
    // holds ten.
    kept += slot != 0;
  }
  // About 40 offers pass the draw; the first ten are always taken, later ones when small.
  EXPECT_GE(kept, 10);
  // Once the store is full, the nth offer past the draw is taken with chance 10/n; for 40 such
  // offers that makes about 10 + 13.5, well below 40.
  EXPECT_LT(kept, 40);
  EXPECT_EQ(store.SamplesForTesting().size(), 10u);
}

TEST_CASE("Threads offering and destroying at once leave every sample marked destroyed") {
  SamplingFlag flag(true);
  Store store;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  // Every row has its full size before a thread starts, so the pointers hold and each thread
  // writes only to its own row.
  std::vector<std::vector<SampledEntry>> entries(kThreads, std::vector<SampledEntry>(kPerThread));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, &entries, t] {
      for (int i = 0; i < kPerThread; ++i) {
        SampledEntry* entry = &entries[t][i];
        entry->id = t * kPerThread + i;
        // Distinct priorities, falling, so that later offers keep displacing earlier ones.
        const uint64_t priority = static_cast<uint64_t>((kPerThread - i) * kThreads + t);
        // Priorities run from 1200 to 1203 in the first round down to 4 to 7 in the last. The slot
        // is 0 when the threshold refuses the offer or another thread holds the mutex.
        const uint8_t slot =
            store.ConsiderWithPriorityForTesting(entry, DescribeSampledEntry, priority);
        // Another thread may have taken the slot since; the report then matches nothing, and the
        // new holder's own report marks the sample.
        store.ReportDestruction(entry, slot);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<Store::Sample> samples = store.SamplesForTesting();
  // Offers dropped on a busy mutex may leave fewer than ten samples, so only the upper bound and
  // non-emptiness are checked.
  EXPECT_LE(samples.size(), static_cast<size_t>(Store::kMaxSamples));
  EXPECT_FALSE(samples.empty());
  for (const Store::Sample& sample : samples) {
    EXPECT(sample.entry == nullptr);
    EXPECT_FALSE(sample.destruction_stack.empty());
  }
}

}  // namespace
