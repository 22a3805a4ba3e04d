/*
 * Runs the same random operations on a btree_map and a std::map and requires equal results at each
 * step and equal contents after each phase. The tree's own structural check runs beside the
 * comparison, since a damaged tree can still give right answers for a while. Fixed cases then
 * cover one-sided fills, node accounting, a comparator with state, range erasure and the fatal
 * at().
 */
#include "core/container/btree_map.h"

#include <array>
#include <map>
#include <random>
#include <string>

#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace {

// Counts live nodes, so that a test can see every node freed.
template <typename T>
struct CountingAllocator {
  using value_type = T;
  int* live;
  explicit CountingAllocator(int* l) : live(l) {}
  // Containers rebind the allocator to their node type; passing the pointer on keeps the rebound
  // copies on one counter, which must outlive them.
  template <typename U>
  CountingAllocator(const CountingAllocator<U>& o) : live(o.live) {}  // NOLINT
  T* allocate(size_t n) {
    ++*live;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    --*live;
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CountingAllocator<U>& o) const {
    return live == o.live;
  }
};

// Large values give 3 values per node, so that a few hundred keys make a deep tree.
using Payload = std::array<char, 100>;
using BigMap = btree_map<int, Payload>;

Payload MakePayload(int v) {
  Payload p{};
  // The two low bytes of v go to the two ends, so a partly copied value shows: 0x1234 puts 0x34
  // first and 0x12 last.
  p[0] = static_cast<char>(v);
  p[99] = static_cast<char>(v >> 8);
  return p;
}

template <typename Map, typename Model>
void ExpectSame(const Map& ours, const Model& model) {
  REQUIRE_EQ(ours.size(), model.size());
  REQUIRE(ours.VerifyTree());
  auto it = ours.begin();
  for (const auto& [k, v] : model) {
    REQUIRE(it != ours.end());
    REQUIRE_EQ(it->first, k);
    REQUIRE(it->second == v);
    ++it;
  }
  REQUIRE(it == ours.end());
  // Backward from end() visits the same keys in reverse.
  auto rit = model.rbegin();
  for (auto b = ours.rbegin(); b != ours.rend(); ++b, ++rit) REQUIRE_EQ(b->first, rit->first);
}

template <typename Map, typename MakeValue>
void RunBtreeDifferential(uint32_t seed, int key_range, MakeValue make_value) {
  CAPTURE(seed);
  std::mt19937 rng(seed);
  Map ours;
  std::map<int, typename Map::mapped_type> model;
  const int phases[] = {80, 20, 50, 5, 60};  // percent of insertions; the rest erase
  for (int insert_pct : phases) {
    for (int i = 0; i < 3000; ++i) {
      int key = static_cast<int>(rng() % static_cast<uint32_t>(key_range));
      if (static_cast<int>(rng() % 100) < insert_pct) {
        // Made once so that both maps get the same value; for a key already present both must keep
        // the old one, which ExpectSame checks at the end of the phase.
        auto value = make_value(static_cast<int>(rng()));
        auto r = ours.insert({key, value});
        auto m = model.insert({key, value});
        REQUIRE_EQ(r.second, m.second);
        REQUIRE_EQ(r.first->first, key);
      } else if (rng() & 1) {
        REQUIRE_EQ(ours.erase(key), model.erase(key));
      } else {
        // Erase through a lower-bound position and compare the returned successor.
        auto it = ours.lower_bound(key);
        auto mit = model.lower_bound(key);
        REQUIRE_EQ(it == ours.end(), mit == model.end());
        // No key at or above this one is left, so there is nothing to erase; the probe below is
        // skipped too.
        if (mit == model.end()) continue;
        it = ours.erase(it);
        mit = model.erase(mit);
        REQUIRE_EQ(it == ours.end(), mit == model.end());
        if (mit != model.end()) REQUIRE_EQ(it->first, mit->first);
      }
      // Yields -1 to key_range inclusive, so probes also fall below the smallest and above the
      // largest possible key: with 400, -1 to 400 against keys 0 to 399.
      int probe = static_cast<int>(rng() % static_cast<uint32_t>(key_range + 2)) - 1;
      auto ub = ours.upper_bound(probe);
      auto mub = model.upper_bound(probe);
      REQUIRE_EQ(ub == ours.end(), mub == model.end());
      if (mub != model.end()) REQUIRE_EQ(ub->first, mub->first);
      REQUIRE_EQ(ours.contains(probe), model.count(probe) == 1);
    }
    ExpectSame(ours, model);
  }
}

TEST_CASE("Random insertion and erasure agree with std::map and keep the tree sound") {
  for (uint32_t seed : {1u, 2u, 3u}) {
    RunBtreeDifferential<BigMap>(seed, 400, MakePayload);
    // Lengths run from 1 to 42 characters, so nodes hold both strings stored inline and strings on
    // the heap.
    RunBtreeDifferential<btree_map<int, std::string>>(seed, 3000, [](int v) {
      return std::string(static_cast<size_t>(v & 31), 'x') + std::to_string(v);
    });
  }
}

TEST_CASE("Ascending and descending fills, then erasing everything through iterators") {
  for (bool ascending : {true, false}) {
    BigMap m;
    for (int i = 0; i < 500; ++i) {
      int key = ascending ? i : 499 - i;
      EXPECT(m.try_emplace(key, MakePayload(key)).second);
    }
    REQUIRE(m.VerifyTree());
    EXPECT_EQ(m.begin()->first, 0);
    EXPECT_EQ(std::prev(m.end())->first, 499);
    int expected = 0;
    for (auto it = m.begin(); it != m.end(); ++expected) {
      REQUIRE_EQ(it->first, expected);
      it = m.erase(it);
      if (expected % 50 == 0) REQUIRE(m.VerifyTree());
    }
    EXPECT_EQ(expected, 500);
    EXPECT(m.empty());
    EXPECT(m.begin() == m.end());
  }
}

TEST_CASE("Nodes come from the given allocator and are all freed") {
  int live = 0;
  {
    using Alloc = CountingAllocator<std::pair<const int, Payload>>;
    btree_map<int, Payload, std::less<int>, Alloc> m{Alloc(&live)};
    // 7 and 300 share no factor, so this hits each key from 0 to 299 once, out of order: i = 42
    // gives 294 and i = 43 gives 1.
    for (int i = 0; i < 300; ++i) m[i * 7 % 300] = MakePayload(i);
    EXPECT_GT(live, 50);
    for (int i = 0; i < 150; ++i) m.erase(i);
    auto copy = m;
    m.clear();
    EXPECT_EQ(copy.size(), 150u);
  }
  EXPECT_EQ(live, 0);
}

TEST_CASE("The comparator object is kept; hints and range erasure stay correct") {
  struct Modulo {
    int mod;
    bool operator()(int a, int b) const { return a % mod < b % mod; }
  };
  btree_map<int, int, Modulo> m(Modulo{10});
  for (int i = 0; i < 30; ++i) m.insert(m.begin(), {i, i});  // a wrong hint most times
  EXPECT_EQ(m.size(), 10u);                                   // 10 classes of equal keys
  // 13 is equivalent to 3 here; the entry from i = 3 went in first and 13 and 23 were refused, so
  // the value is 3.
  EXPECT_EQ(m.at(13), 3);
  btree_map<int, int> n;
  for (int i = 0; i < 200; ++i) n.emplace_hint(n.end(), i, -i);
  // The range is half open: keys 20 to 179 go, 160 of the 200, and the result points at 180.
  auto it = n.erase(n.find(20), n.find(180));
  EXPECT_EQ(it->first, 180);
  EXPECT_EQ(n.size(), 40u);
  EXPECT(n.VerifyTree());
  EXPECT_EQ(std::prev(n.find(180))->first, 19);
}

TEST_CASE("at() on a missing key ends the process, in a child") {
  // A child process takes the abort, so this one lives on to examine its status and output.
  auto result = testing::RunInChild([] {
    btree_map<int, int> m = {{1, 1}};
    (void)m.at(2);
  });
  EXPECT(result.Aborted());
  EXPECT(result.output.find("key not found in btree_map") != std::string::npos);
}

}  // namespace
}  // namespace core
