/*
 * Tests the pool at three levels: one entry against permutations computed separately, the dealing
 * of slots to threads, and the shared pool under concurrent use. The entry test supplies its own
 * seed and so needs no system entropy; only the last test builds the process-wide pool. Slots come
 * from a process-wide counter, so they can only be compared relative to one another.
 */
#include "core/random/internal/pool_urbg.h"

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace core {
namespace random_internal {
namespace {

// Aligned to 16 bytes because the hardware engine loads and stores the state with aligned
// instructions.
struct alignas(16) Words {
  uint32_t w[RandenPoolEntry::kStateWords];
};

Words Permuted(const Words& in) {
  Words out = in;
  Randen().Generate(out.w);
  return out;
}

TEST_CASE("A pool entry hands out the non-capacity words of successive states") {
  Words seed;
  for (size_t i = 0; i < RandenPoolEntry::kStateWords; ++i) {
    seed.w[i] = static_cast<uint32_t>(0x9E3779B9u * (i + 1));
  }
  RandenPoolEntry entry;
  entry.Init(Span<const uint32_t>(seed.w, RandenPoolEntry::kStateWords));
  EXPECT_EQ(entry.NextForTesting(), 64u);

  // An empty request permutes nothing.
  entry.Fill(nullptr, 0);
  EXPECT_EQ(entry.NextForTesting(), 64u);
  EXPECT_EQ(std::memcmp(entry.StateForTesting(), seed.w, sizeof(seed.w)), 0);

  // 61 words: words 4 to 63 of the first state, then word 4 of the next; never a seed word.
  const Words first = Permuted(seed);
  const Words second = Permuted(first);
  std::vector<uint32_t> got(61);
  entry.Fill(reinterpret_cast<uint8_t*>(got.data()), got.size() * 4);
  for (size_t i = 0; i < 60; ++i) {
    CAPTURE(i);
    EXPECT_EQ(got[i], first.w[4 + i]);
  }
  EXPECT_EQ(got[60], second.w[4]);
  EXPECT_EQ(entry.NextForTesting(), 5u);
  for (uint32_t v : got) {
    for (uint32_t s : seed.w) EXPECT_NE(v, s);
  }

  // A partial word still uses up the whole word.
  uint8_t two[2];
  entry.Fill(two, 2);
  EXPECT_EQ(std::memcmp(two, &second.w[5], 2), 0);
  EXPECT_EQ(entry.NextForTesting(), 6u);
  uint32_t next;
  entry.Fill(reinterpret_cast<uint8_t*>(&next), 4);
  EXPECT_EQ(next, second.w[6]);
}

TEST_CASE("Threads are dealt pool slots round robin and keep them") {
  std::vector<size_t> slots;
  for (int i = 0; i < 9; ++i) {
    // Joining each thread before starting the next fixes the dealing order and lets them append to
    // slots without a lock.
    std::thread([&] {
      const size_t slot = pool_internal::GetPoolID();
      EXPECT_EQ(pool_internal::GetPoolID(), slot);
      slots.push_back(slot);
    }).join();
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i], (slots[0] + i) % pool_internal::kPoolSize);
  }
  EXPECT_EQ(slots[8], slots[0]);  // the ninth thread shares the first one's generator
}

TEST_CASE("The pool serves distinct words to concurrent threads") {
  // Twelve consecutive slots cover all eight generators, four of them twice, so some threads share
  // a lock.
  constexpr int kThreads = 12;
  constexpr int kPairs = 2000;
  std::vector<std::vector<uint64_t>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPairs; ++i) {
        uint32_t w[2];
        RandenPool<uint32_t>::Fill(Span<uint32_t>(w, 2));
        // Each thread appends only to its own vector, and the outer one is not resized while they
        // run.
        results[t].push_back((uint64_t{w[0]} << 32) | w[1]);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& r : results) all.insert(r.begin(), r.end());
  // Among 24000 random 64-bit values a chance repeat has odds of about 1 in 6 * 10^10, so a
  // smaller set points to words handed out twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPairs));
  RandenPool<uint32_t>::Fill(Span<uint32_t>());  // an empty request is fine
}

}  // namespace
}  // namespace random_internal
}  // namespace core
