#include "core/container/internal/raw_hash_set.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/container/flat_hash_map.h"
#include "core/container/flat_hash_set.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace container_internal {
namespace {

using IntSet = flat_hash_set<int64_t>;

// A key that carries its own hash, so that a test can place elements at chosen probe starts.
struct PlacedKey {
  int id;
  size_t hash;
  bool operator==(const PlacedKey& o) const { return id == o.id; }
};
struct PlacedHash {
  size_t operator()(const PlacedKey& k) const { return k.hash; }
};
using PlacedSet = flat_hash_set<PlacedKey, PlacedHash>;

// A hash whose probe sequence starts at `pos` in the current array of `set`.
size_t HashStartingAt(const PlacedSet& set, size_t pos, int id) {
  const auto& c = set.common();
  size_t seed = reinterpret_cast<uintptr_t>(c.control) >> 12;
  return (((pos ^ seed) & c.capacity) << 7) | static_cast<size_t>(id & 0x7F);
}

// The slot index of the element with `id`, found by scanning (lookups need the full key).
size_t IndexOf(const PlacedSet& set, int id) {
  for (const PlacedKey& k : set) {
    if (k.id == id) return static_cast<size_t>(&k - static_cast<const PlacedKey*>(set.common().slots));
  }
  return ~size_t{0};
}

// Inserts `id` with its probe start at `pos`; returns the key for later lookups.
PlacedKey InsertAt(PlacedSet& set, int id, size_t pos) {
  PlacedKey key{id, HashStartingAt(set, pos, id)};
  set.insert(key);
  return key;
}

// Every structural invariant that lookups depend on.
template <typename Table>
void ExpectSound(const Table& t) {
  const CommonFields& c = t.common();
  if (c.capacity == 0) {
    EXPECT_EQ(c.control, EmptyGroup());
    return;
  }
  REQUIRE(IsValidCapacity(c.capacity));
  EXPECT_EQ(c.control[c.capacity], ctrl_t::kSentinel);
  size_t full = 0;
  for (size_t i = 0; i < c.capacity; ++i) {
    if (IsFull(c.control[i])) ++full;
    if (i < Group::kWidth - 1) EXPECT_EQ(c.control[c.capacity + 1 + i], c.control[i]);
  }
  for (size_t i = c.capacity; i < Group::kWidth - 1; ++i) {
    EXPECT(IsEmpty(c.control[c.capacity + 1 + i]));
  }
  EXPECT_EQ(full, c.size);
  EXPECT_LE(c.size + c.remaining_growth, CapacityToGrowth(c.capacity));
}

TEST_CASE("A default-constructed table allocates nothing and finds nothing") {
  IntSet s;
  EXPECT_EQ(s.capacity(), 0u);
  EXPECT_EQ(s.common().control, EmptyGroup());
  EXPECT(s.common().slots == nullptr);
  EXPECT(s.find(42) == s.end());
  EXPECT(s.begin() == s.end());
  EXPECT_EQ(s.erase(42), 0u);
  s.clear();
  EXPECT_EQ(s.capacity(), 0u);
}

TEST_CASE("Capacity grows 1, 3, 7, 15, 31 and each holds its growth limit") {
  IntSet s;
  std::vector<size_t> capacities;
  std::vector<size_t> held;  // elements held just before each growth
  for (int64_t i = 0; i < 200; ++i) {
    size_t before = s.capacity();
    s.insert(i);
    if (s.capacity() != before) {
      capacities.push_back(s.capacity());
      held.push_back(s.size() - 1);
    }
    ExpectSound(s);
  }
  const std::vector<size_t> expected_caps = {1, 3, 7, 15, 31, 63, 127, 255};
  const std::vector<size_t> expected_held = {0, 1, 3, 7, 14, 28, 56, 112};
  EXPECT(capacities == expected_caps);
  EXPECT(held == expected_held);
}

TEST_CASE("Bucket counts round up to all-ones capacities") {
  const struct {
    size_t buckets, capacity;
  } cases[] = {{1, 1}, {2, 3}, {5, 7}, {7, 7}, {8, 15}, {16, 31}, {100, 127}};
  for (const auto& c : cases) {
    CAPTURE(c.buckets);
    IntSet s(c.buckets);
    EXPECT_EQ(s.capacity(), c.capacity);
    EXPECT_EQ(s.common().remaining_growth, CapacityToGrowth(c.capacity));
  }
}

// Full tables of capacity at most 7 have no empty slot at all; the empties a group load sees
// past the clones belong to no slot. Lookups must end on them and insertions must not take them
// (that would overwrite the sentinel and write a slot past the array, which ASan reports).
TEST_CASE("Full small tables are probed without reading or writing past the array") {
  for (size_t cap : {1u, 3u, 7u}) {
    for (size_t freed = 0; freed <= cap; ++freed) {  // freed == cap: nothing erased
      CAPTURE(cap);
      CAPTURE(freed);
      PlacedSet s(cap);
      REQUIRE_EQ(s.capacity(), cap);
      // Every element has H2 = 5 and the probe starts cycle through every offset, the
      // sentinel's included, so lookups compare keys on real and cloned bytes alike.
      std::vector<PlacedKey> keys;
      for (size_t i = 0; i < cap; ++i) {
        PlacedKey k{static_cast<int>(i), HashStartingAt(s, (i * 5) % (cap + 1), 5)};
        s.insert(k);
        keys.push_back(k);
      }
      REQUIRE_EQ(s.size(), cap);
      REQUIRE_EQ(s.common().remaining_growth, 0u);
      if (freed < cap) {
        s.erase(keys[freed]);
        EXPECT_EQ(s.common().remaining_growth, 1u);  // small tables never keep tombstones
      }
      ExpectSound(s);
      for (size_t start = 0; start <= cap; ++start) {
        CAPTURE(start);
        PlacedKey missing{1000, HashStartingAt(s, start, 5)};
        EXPECT(s.find(missing) == s.end());
        FindInfo info = find_first_non_full(s.common(), missing.hash);
        EXPECT_EQ(info.probe_length, 0u);
        if (freed == cap) {
          EXPECT_EQ(info.offset, cap);  // no slot; the table must grow
        } else {
          EXPECT(IsEmpty(s.common().control[info.offset]));
          EXPECT_LT(info.offset, cap);
        }
      }
      for (const PlacedKey& k : keys) EXPECT_EQ(s.contains(k), k.id != static_cast<int>(freed));
      // Refill: with a free slot the table stays put, else it grows; a second one grows.
      s.insert({2000, HashStartingAt(s, 0, 5)});
      EXPECT_EQ(s.capacity(), freed < cap ? cap : 2 * cap + 1);
      ExpectSound(s);
      s.insert({2001, HashStartingAt(s, 0, 5)});
      EXPECT_EQ(s.capacity(), 2 * cap + 1);
      ExpectSound(s);
      for (const PlacedKey& k : keys) EXPECT_EQ(s.contains(k), k.id != static_cast<int>(freed));
    }
  }
}

TEST_CASE("Erasing next to empty bytes frees the slot; inside a long run leaves a tombstone") {
  PlacedSet s;
  s.reserve(56);
  REQUIRE_EQ(s.capacity(), 63u);
  // Elements 0..39 start at their own index, so they fill slots 0..39 in order.
  std::vector<PlacedKey> keys;
  for (int id = 0; id < 40; ++id) keys.push_back(InsertAt(s, id, static_cast<size_t>(id)));
  for (int id = 0; id < 40; ++id) REQUIRE_EQ(IndexOf(s, id), static_cast<size_t>(id));
  size_t growth = s.common().remaining_growth;

  s.erase(keys[5]);  // slots 5..20 are all full
  EXPECT(IsDeleted(s.common().control[5]));
  EXPECT_EQ(s.common().remaining_growth, growth);

  s.erase(keys[39]);  // slots 40.. are empty, but 23..38 are full: still a tombstone
  EXPECT_EQ(s.common().remaining_growth, growth);
  EXPECT(IsDeleted(s.common().control[39]));

  PlacedSet sparse;
  sparse.reserve(56);
  std::vector<PlacedKey> sparse_keys;
  for (int id = 0; id < 3; ++id) {
    sparse_keys.push_back(InsertAt(sparse, id, static_cast<size_t>(id * 20)));
  }
  size_t sparse_growth = sparse.common().remaining_growth;
  sparse.erase(sparse_keys[1]);
  EXPECT_EQ(sparse.common().remaining_growth, sparse_growth + 1);
  EXPECT(IsEmpty(sparse.common().control[20]));
  ExpectSound(s);
  ExpectSound(sparse);
}

// Fills a capacity-63 table with 56 elements in slots 0..55 (slots 56..62 empty), then erases
// the first `erase_count`, all of which become tombstones, leaving no growth.
std::vector<PlacedKey> FillAndTombstone(PlacedSet& s, int erase_count) {
  s.reserve(56);
  REQUIRE_EQ(s.capacity(), 63u);
  std::vector<PlacedKey> keys;
  for (int id = 0; id < 56; ++id) keys.push_back(InsertAt(s, id, static_cast<size_t>(id)));
  for (int id = 0; id < erase_count; ++id) {
    REQUIRE_EQ(IndexOf(s, id), static_cast<size_t>(id));
    s.erase(keys[id]);
    REQUIRE(IsDeleted(s.common().control[id]));
  }
  REQUIRE_EQ(s.common().remaining_growth, 0u);
  return keys;
}

TEST_CASE("A table with many tombstones and no growth left is cleaned in place, else doubled") {
  const struct {
    int erase_count;  // live = 56 - erase_count
    size_t capacity_after;
  } cases[] = {{36, 63}, {1, 127}};
  for (const auto& c : cases) {
    CAPTURE(c.erase_count);
    PlacedSet s;
    std::vector<PlacedKey> keys = FillAndTombstone(s, c.erase_count);
    const size_t live = 56 - static_cast<size_t>(c.erase_count);
    // Starts in the empty tail, so the free slot found is empty rather than a tombstone.
    PlacedKey added = InsertAt(s, 1000, 58);
    EXPECT_EQ(s.capacity(), c.capacity_after);
    EXPECT_EQ(s.size(), live + 1);
    EXPECT_EQ(s.common().remaining_growth, CapacityToGrowth(c.capacity_after) - live - 1);
    for (size_t i = 0; i < s.common().capacity; ++i) EXPECT(!IsDeleted(s.common().control[i]));
    for (int id = c.erase_count; id < 56; ++id) EXPECT(s.contains(keys[id]));
    EXPECT(s.contains(added));
    ExpectSound(s);
  }
}

TEST_CASE("An insertion whose free slot is a tombstone reuses it without growing") {
  // Slots 0..filled-1 of a capacity-63 table are full but for one tombstone, in the first group
  // of the probe or in a later one while the probe goes on to an empty byte further away; with
  // growth left or none.
  const struct {
    int filled;
    int erased;  // its slot becomes the only tombstone
    size_t probe_start;
  } cases[] = {{56, 0, 0}, {56, 20, 0}, {56, 40, 30}, {56, 50, 0},
               {50, 0, 0}, {50, 20, 0}, {50, 40, 30}, {50, 49, 0}};
  for (const auto& c : cases) {
    CAPTURE(c.filled);
    CAPTURE(c.erased);
    CAPTURE(c.probe_start);
    PlacedSet s;
    s.reserve(56);
    REQUIRE_EQ(s.capacity(), 63u);
    std::vector<PlacedKey> keys;
    for (int id = 0; id < c.filled; ++id) {
      keys.push_back(InsertAt(s, id, static_cast<size_t>(id)));
    }
    s.erase(keys[c.erased]);
    REQUIRE(IsDeleted(s.common().control[c.erased]));
    const size_t growth = s.common().remaining_growth;
    REQUIRE_EQ(growth, 56u - static_cast<size_t>(c.filled));
    const PlacedKey added = InsertAt(s, 1000, c.probe_start);
    EXPECT_EQ(s.capacity(), 63u);
    EXPECT_EQ(IndexOf(s, 1000), static_cast<size_t>(c.erased));
    EXPECT_EQ(s.common().remaining_growth, growth);
    EXPECT(s.contains(added));
    // Inserting it again finds it, wherever along the probe it went.
    EXPECT_FALSE(s.insert(added).second);
    EXPECT_EQ(s.size(), static_cast<size_t>(c.filled));
    ExpectSound(s);
  }
}

TEST_CASE("A group's matches are exactly the bytes equal to the H2 asked for") {
  std::mt19937 rng(7);
  // Full bytes of every H2 value and the special bytes, in random groups.
  const int8_t special[] = {static_cast<int8_t>(ctrl_t::kEmpty),
                            static_cast<int8_t>(ctrl_t::kDeleted),
                            static_cast<int8_t>(ctrl_t::kSentinel)};
  for (int round = 0; round < 200; ++round) {
    alignas(16) ctrl_t bytes[Group::kWidth];
    for (ctrl_t& b : bytes) {
      uint32_t r = rng();
      b = static_cast<ctrl_t>(r % 4 == 0 ? special[(r >> 2) % 3] : static_cast<int8_t>((r >> 2) & 0x7F));
    }
    const Group g(bytes);
    for (uint32_t h = 0; h < 128; ++h) {
      uint32_t expected = 0;
      for (uint32_t i = 0; i < Group::kWidth; ++i) {
        if (static_cast<int8_t>(bytes[i]) == static_cast<int8_t>(h)) expected |= uint32_t{1} << i;
      }
      REQUIRE_EQ(g.Match(static_cast<h2_t>(h)).mask(), expected);
    }
  }
}

// The first empty or deleted byte on the probe sequence, one byte at a time.
FindInfo FirstNonFullByModel(const ctrl_t* ctrl, size_t capacity, size_t start) {
  size_t offset = start & capacity;
  for (size_t index = 0;; index += Group::kWidth, offset = (offset + index) & capacity) {
    for (size_t i = 0; i < Group::kWidth; ++i) {
      if (IsEmptyOrDeleted(ctrl[offset + i])) return {(offset + i) & capacity, index};
    }
  }
}

TEST_CASE("The first free slot of a probe is the model's on every start, byte mix and size") {
  std::mt19937 rng(11);
  for (size_t capacity : {15u, 31u, 63u, 255u}) {
    for (int percent_full : {0, 50, 90, 99}) {
      CAPTURE(capacity);
      CAPTURE(percent_full);
      // Control bytes laid out as in a table: the sentinel, then clones of the first bytes.
      std::vector<ctrl_t> storage(NumControlBytes(capacity) + Group::kWidth);
      ctrl_t* ctrl = storage.data();
      for (size_t i = 0; i < capacity; ++i) {
        const uint32_t r = rng() % 100;
        ctrl[i] = static_cast<int>(r) < percent_full ? static_cast<ctrl_t>(r & 0x7F)
                  : r % 2 == 0                       ? ctrl_t::kEmpty
                                                     : ctrl_t::kDeleted;
      }
      ctrl[rng() % capacity] = ctrl_t::kEmpty;  // a probe always ends
      ctrl[capacity] = ctrl_t::kSentinel;
      for (size_t i = 0; i < Group::kWidth - 1; ++i) ctrl[capacity + 1 + i] = ctrl[i];
      const size_t seed = reinterpret_cast<uintptr_t>(ctrl) >> 12;
      for (size_t start = 0; start <= capacity; ++start) {
        CAPTURE(start);
        const size_t hash = ((start ^ seed) & capacity) << 7;
        const FindInfo got = find_first_non_full(ctrl, capacity, hash);
        const FindInfo want = FirstNonFullByModel(ctrl, capacity, start);
        REQUIRE_EQ(got.offset, want.offset);
        REQUIRE_EQ(got.probe_length, want.probe_length);
      }
    }
  }
}

// A hash that gives eight probe starts in all, so that probes run through full groups.
struct ClusteredHash {
  size_t operator()(int64_t k) const {
    const uint64_t u = static_cast<uint64_t>(k);
    return ((u % 8) << 7) | ((u * 0x9E3779B97F4A7C15u) >> 57);
  }
};

// What the insertions of InsertRandomlyAgainstModel met.
struct InsertionPaths {
  size_t first_group = 0;   // an empty slot in the probe's first group
  size_t later_group = 0;   // an empty slot further along
  size_t tombstone = 0;     // a tombstone reused
  size_t growth = 0;        // no growth left: grown or cleaned up first
  size_t growth_later = 0;  // the same, with the free slot past the first group
  size_t present = 0;       // the key was there already
};

// Random inserts and erases of keys below `universe`; each insertion is checked against the
// model: the control bytes as they were, the first free byte of the probe, and the counts.
template <typename Set>
void InsertRandomlyAgainstModel(uint64_t universe, std::mt19937_64& rng, InsertionPaths& paths) {
  Set s;
  for (int op = 0; op < 20000; ++op) {
    const int64_t key = static_cast<int64_t>(rng() % universe);
    if (rng() % 2 == 0) {
      s.erase(key);
      continue;
    }
    const CommonFields& c = s.common();
    const std::vector<ctrl_t> before(c.control, c.control + NumControlBytes(c.capacity));
    const ctrl_t* const old_control = c.control;
    const size_t old_capacity = c.capacity;
    const size_t old_size = c.size;
    const size_t old_growth = c.remaining_growth;
    const size_t hash = s.hash_function()(key);
    const FindInfo want = FirstNonFullByModel(before.data(), old_capacity, H1(hash, old_control));
    const auto [it, inserted] = s.insert(key);
    REQUIRE_EQ(*it, key);
    if (!inserted) {
      ++paths.present;
      REQUIRE_EQ(c.size, old_size);
      REQUIRE_EQ(c.remaining_growth, old_growth);
      REQUIRE(std::equal(before.begin(), before.end(), c.control));
      continue;
    }
    REQUIRE_EQ(c.size, old_size + 1);
    if (old_growth == 0 && !IsDeleted(before[want.offset])) {
      ++paths.growth;
      if (want.probe_length > 0) ++paths.growth_later;
      ExpectSound(s);
      continue;
    }
    REQUIRE_EQ(c.control, old_control);
    REQUIRE_EQ(c.capacity, old_capacity);
    REQUIRE_EQ(static_cast<size_t>(&*it - static_cast<const int64_t*>(c.slots)), want.offset);
    REQUIRE_EQ(c.remaining_growth, old_growth - (IsEmpty(before[want.offset]) ? 1 : 0));
    std::vector<ctrl_t> expected = before;
    SetCtrl(expected.data(), old_capacity, want.offset, static_cast<ctrl_t>(H2(hash)));
    REQUIRE(std::equal(expected.begin(), expected.end(), c.control));
    ++(IsDeleted(before[want.offset]) ? paths.tombstone
       : want.probe_length == 0       ? paths.first_group
                                      : paths.later_group);
  }
  ExpectSound(s);
}

TEST_CASE("An insertion takes its probe's first free slot and counts it, or grows first") {
  // Universes from a few keys to a few hundred keep tables of every size near their growth
  // limits, with tombstones; the clustered hash makes long probes.
  std::mt19937_64 rng(13);
  InsertionPaths paths;
  for (uint64_t universe : {3u, 10u, 28u, 58u, 114u, 226u, 450u}) {
    CAPTURE(universe);
    InsertRandomlyAgainstModel<IntSet>(universe, rng, paths);
    InsertRandomlyAgainstModel<flat_hash_set<int64_t, ClusteredHash>>(universe, rng, paths);
  }
  // The workload reached every path.
  EXPECT_GT(paths.first_group, 0u);
  EXPECT_GT(paths.later_group, 0u);
  EXPECT_GT(paths.tombstone, 0u);
  EXPECT_GT(paths.growth, 0u);
  EXPECT_GT(paths.growth_later, 0u);
  EXPECT_GT(paths.present, 0u);
}

TEST_CASE("A resize places the old elements in ascending slot order, each at its first free slot") {
  std::mt19937_64 rng(12);
  // Old capacities from one group to many, grown by one and by two doublings; some elements
  // erased first, so that the old array also holds tombstones and empties between them.
  for (size_t old_capacity : {7u, 15u, 127u, 4095u}) {
    for (size_t factor : {2u, 4u}) {
      CAPTURE(old_capacity);
      CAPTURE(factor);
      IntSet s;
      s.reserve(CapacityToGrowth(old_capacity));
      REQUIRE_EQ(s.capacity(), old_capacity);
      while (s.size() < CapacityToGrowth(old_capacity)) s.insert(static_cast<int64_t>(rng()));
      for (int64_t k : std::vector<int64_t>(s.begin(), s.end())) {
        if (rng() % 4 == 0) s.erase(k);
      }
      std::vector<int64_t> old_order;
      for (size_t i = 0; i < old_capacity; ++i) {
        if (IsFull(s.common().control[i])) {
          old_order.push_back(static_cast<const int64_t*>(s.common().slots)[i]);
        }
      }
      s.rehash(old_capacity * factor + factor - 1);
      const CommonFields& c = s.common();
      REQUIRE_EQ(c.capacity, old_capacity * factor + factor - 1);
      ExpectSound(s);
      // The model: the same placements one by one into empty control bytes, probing from where
      // the table's own array puts each hash.
      std::vector<ctrl_t> model(NumControlBytes(c.capacity), ctrl_t::kEmpty);
      model[c.capacity] = ctrl_t::kSentinel;
      for (int64_t k : old_order) {
        const size_t hash = s.hash_function()(k);
        const FindInfo want = FirstNonFullByModel(model.data(), c.capacity, H1(hash, c.control));
        SetCtrl(model.data(), c.capacity, want.offset, static_cast<ctrl_t>(H2(hash)));
        auto it = s.find(k);
        REQUIRE(it != s.end());
        REQUIRE_EQ(static_cast<size_t>(&*it - static_cast<const int64_t*>(c.slots)), want.offset);
      }
      REQUIRE(std::equal(model.begin(), model.end(), c.control));
    }
  }
}

TEST_CASE("Clearing keeps arrays below capacity 128 and frees larger ones") {
  const struct {
    size_t reserve, capacity, after;
  } cases[] = {{100, 127, 127}, {200, 255, 0}};
  for (const auto& c : cases) {
    IntSet s;
    s.reserve(c.reserve);
    REQUIRE_EQ(s.capacity(), c.capacity);
    for (int64_t i = 0; i < 50; ++i) s.insert(i);
    s.clear();
    EXPECT_EQ(s.capacity(), c.after);
    EXPECT(s.empty());
    EXPECT(s.begin() == s.end());
    ExpectSound(s);
    s.insert(7);
    EXPECT(s.contains(7));
  }
}

TEST_CASE("Elements that need destruction are destroyed exactly once") {
  // Shared owners count live copies through the use count of one pointer.
  auto token = std::make_shared<int>(0);
  {
    flat_hash_map<int, std::shared_ptr<int>> m;
    for (int i = 0; i < 1000; ++i) m.emplace(i, token);
    for (int i = 0; i < 1000; i += 2) m.erase(i);
    EXPECT_EQ(token.use_count(), 501);
    auto copy = m;
    EXPECT_EQ(token.use_count(), 1001);
    copy.clear();
    EXPECT_EQ(token.use_count(), 501);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST_CASE("at() on a missing key ends the process, in a child") {
  auto result = testing::RunInChild([] {
    flat_hash_map<int, int> m = {{1, 2}};
    (void)m.at(3);
  });
  EXPECT(result.Aborted());
  EXPECT(result.output.find("key not found") != std::string::npos);
}

}  // namespace
}  // namespace container_internal
}  // namespace core
