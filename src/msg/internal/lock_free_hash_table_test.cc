/*
 * Exercises the hash table through its public calls, with int keys and three hash policies. The
 * single-threaded cases pin the sizes at which it grows, the handling of a repeated key, and
 * lookups through arrays that growth has replaced; one template runs the last of these under each
 * policy, so that differently shaped chains get relinked. The final case has four threads look
 * keys up while a fifth inserts, with a counter telling them which keys must already be there.
 */
#include "msg/internal/lock_free_hash_table.h"

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace {

using IntTable = msg::internal::LockFreeHashTable<msg::internal::LockFreeHashMapPolicy<int, int>>;

// Every key in one bucket, so that growth has to relink chains of several nodes.
struct OneBucketPolicy {
  using key_type = int;
  using mapped_type = int;
  static size_t HashKey(const int&) { return 0; }
};
using OneBucketTable = msg::internal::LockFreeHashTable<OneBucketPolicy>;

// Keys split by their low bit, so chains both share and change buckets as the table grows.
struct LowBitPolicy {
  using key_type = int;
  using mapped_type = int;
  static size_t HashKey(const int& key) { return static_cast<size_t>(key) & 1u; }
};
using LowBitTable = msg::internal::LockFreeHashTable<LowBitPolicy>;

TEST_CASE("LockFreeHashTable: grows when an insertion finds 0.7 of the capacity in use") {
  // Capacity before each insertion, by the number of entries already present.
  IntTable table;
  // The check runs before the insertion: 2 < 2.8 leaves 4 buckets, 3 >= 2.8 makes the fourth
  // insertion double to 8, and 6 >= 5.6 makes the seventh double to 16.
  const size_t capacity_before[] = {4, 4, 4, 4, 8, 8, 8, 16, 16, 16, 16, 16};
  for (int i = 0; i < 12; ++i) {
    CAPTURE(i);
    EXPECT_EQ(table.size(), static_cast<size_t>(i));
    EXPECT_EQ(table.capacity(), capacity_before[i]);
    EXPECT(table.TryEmplaceInternal(i * 7919, i).second);
  }
  // 12 entries in 16: 12 >= 11.2, so the next insertion doubles again.
  EXPECT(table.TryEmplaceInternal(-1, 0).second);
  EXPECT_EQ(table.capacity(), 32u);
}

TEST_CASE("LockFreeHashTable: a present key keeps its first value and does not count") {
  IntTable table;
  const auto first = table.TryEmplaceInternal(5, 50);
  EXPECT(first.second);
  const auto again = table.TryEmplaceInternal(5, 51);
  EXPECT(!again.second);
  // Same node, not merely an equal one: entries handed out earlier stay valid.
  EXPECT_EQ(again.first, first.first);
  EXPECT_EQ(table.find(5)->value, 50);
  EXPECT_EQ(table.size(), 1u);
  EXPECT(table.find(6) == nullptr);
}

template <typename Table>
void CheckEveryKeyThroughGrowth(int keys) {
  Table table;
  std::vector<typename Table::Snapshot> snapshots;
  std::vector<int> present_at_snapshot;
  for (int k = 0; k < keys; ++k) {
    // Taken before k goes in, so snapshot k must hold keys 0 to k - 1. It may show later keys too,
    // since insertions go into the same array until the next growth; only the guaranteed ones are
    // checked.
    snapshots.push_back(table.snapshot());
    present_at_snapshot.push_back(k);
    REQUIRE(table.TryEmplaceInternal(k, k * 3).second);
  }
  for (int k = 0; k < keys; ++k) {
    CAPTURE(k);
    const auto* entry = table.find(k);
    REQUIRE(entry != nullptr);
    EXPECT_EQ(entry->value, k * 3);
  }
  EXPECT(table.find(keys) == nullptr);
  // An array replaced by growth still holds every key present when it was current.
  for (size_t s = 0; s < snapshots.size(); ++s) {
    for (int k = 0; k < present_at_snapshot[s]; ++k) {
      CAPTURE(s);
      CAPTURE(k);
      const auto* entry = snapshots[s].find(k);
      REQUIRE(entry != nullptr);
      EXPECT_EQ(entry->value, k * 3);
    }
  }
}

TEST_CASE("LockFreeHashTable: replaced arrays and the current one find their keys") {
  // 200 keys double the array seven times, from 4 to 512 buckets.
  CheckEveryKeyThroughGrowth<IntTable>(200);
  CheckEveryKeyThroughGrowth<OneBucketTable>(40);
  CheckEveryKeyThroughGrowth<LowBitTable>(60);
}

TEST_CASE("LockFreeHashTable: readers during growth find every key present before it") {
  constexpr int kPreloaded = 64;
  constexpr int kInserted = 4000;
  IntTable table;
  for (int k = 0; k < kPreloaded; ++k) table.TryEmplaceInternal(k, -k);
  std::atomic<int> published{kPreloaded};
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      int rounds = 0;
      // The rounds test guarantees each reader one full pass even if the writer finishes first.
      while (!done.load(std::memory_order_acquire) || rounds == 0) {
        // Pairs with the writer's release store, made after the insertion returns, so a miss below
        // this bound is a real failure.
        const int known = published.load(std::memory_order_acquire);
        for (int k = r; k < known; k += 4) {
          const auto* entry = table.find(k);
          if (entry == nullptr || entry->value != -k) misses.fetch_add(1);
        }
        ++rounds;
      }
    });
  }
  std::thread writer([&] {
    for (int k = kPreloaded; k < kPreloaded + kInserted; ++k) {
      table.TryEmplaceInternal(k, -k);
      published.store(k + 1, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
  });
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(table.size(), static_cast<size_t>(kPreloaded + kInserted));
}

}  // namespace
