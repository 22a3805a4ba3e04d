#include "core/container/flat_hash_map.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/container/flat_hash_set.h"
#include "core/container/node_hash_map.h"
#include "testing/test.h"

namespace core {
namespace {

// A weak hash (few distinct values) makes long probe runs, so that erasing leaves tombstones
// and insertions reach the in-place cleanup.
struct WeakHash {
  size_t operator()(uint64_t k) const { return (k % 61) * 0x9E3779B97F4A7C15ULL; }
};

template <typename Map>
void ExpectSameContents(const Map& ours, const std::unordered_map<uint64_t, uint64_t>& model) {
  REQUIRE_EQ(ours.size(), model.size());
  size_t walked = 0;
  for (const auto& [k, v] : ours) {
    auto it = model.find(k);
    REQUIRE(it != model.end());
    REQUIRE_EQ(it->second, v);
    ++walked;
  }
  REQUIRE_EQ(walked, model.size());
}

// Random operations on both maps, in phases that insert, then erase heavily (tombstones,
// in-place rehash), then mix; lookups of present and absent keys agree throughout.
// Returns how many insertions cleaned the table in place (same capacity, more growth left).
template <typename Map>
int RunDifferential(uint32_t seed, uint64_t key_range, int ops_per_phase) {
  int in_place_rehashes = 0;
  CAPTURE(seed);
  CAPTURE(key_range);
  std::mt19937_64 rng(seed);
  Map ours;
  std::unordered_map<uint64_t, uint64_t> model;
  struct Phase {
    int insert_pct, erase_pct;  // the rest are lookups
  };
  const Phase phases[] = {{70, 10}, {10, 70}, {40, 40}, {5, 90}, {50, 30}};
  for (const Phase& phase : phases) {
    for (int i = 0; i < ops_per_phase; ++i) {
      uint64_t key = rng() % key_range;
      int op = static_cast<int>(rng() % 100);
      if (op < phase.insert_pct) {
        uint64_t value = rng();
        bool use_try = rng() & 1;
        const size_t capacity_before = ours.capacity();
        const size_t growth_before = ours.common().remaining_growth;
        auto ours_res = use_try ? ours.try_emplace(key, value) : ours.insert({key, value});
        auto model_res = model.insert({key, value});
        REQUIRE_EQ(ours_res.second, model_res.second);
        REQUIRE_EQ(ours_res.first->second, model_res.first->second);
        if (ours.capacity() == capacity_before && ours.common().remaining_growth > growth_before) {
          ++in_place_rehashes;
        }
      } else if (op < phase.insert_pct + phase.erase_pct) {
        REQUIRE_EQ(ours.erase(key), model.erase(key));
      } else {
        auto it = ours.find(key);
        auto mit = model.find(key);
        REQUIRE_EQ(it == ours.end(), mit == model.end());
        if (mit != model.end()) REQUIRE_EQ(it->second, mit->second);
      }
    }
    ExpectSameContents(ours, model);
  }
  // Churn at a steady size in a fresh table: insert new keys and erase the oldest ones. The
  // table fills with tombstones until it is cleaned in place (80 live of 127 is below the
  // cleanup threshold).
  Map churn;
  std::unordered_map<uint64_t, uint64_t> churn_model;
  constexpr size_t kLive = 80;
  for (int i = 0; i < ops_per_phase; ++i) {
    uint64_t key = rng();
    const size_t capacity_before = churn.capacity();
    const size_t growth_before = churn.common().remaining_growth;
    REQUIRE_EQ(churn.insert({key, key}).second, churn_model.insert({key, key}).second);
    if (churn.capacity() == capacity_before && churn.common().remaining_growth > growth_before) {
      ++in_place_rehashes;
    }
    if (churn.size() > kLive) {
      uint64_t old = churn.begin()->first;
      REQUIRE_EQ(churn.erase(old), churn_model.erase(old));
    }
  }
  ExpectSameContents(churn, churn_model);
  // Erase everything through iteration.
  for (auto it = ours.begin(); it != ours.end();) ours.erase(it++);
  EXPECT(ours.empty());
  return in_place_rehashes;
}

TEST_CASE("Random insert, erase and find agree with std::unordered_map") {
  int in_place = 0;
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    in_place += RunDifferential<flat_hash_map<uint64_t, uint64_t>>(seed, 2000, 12000);
    in_place += RunDifferential<flat_hash_map<uint64_t, uint64_t>>(seed, 60, 3000);  // tiny
  }
  for (uint32_t seed : {5u, 6u}) {
    in_place += RunDifferential<flat_hash_map<uint64_t, uint64_t, WeakHash>>(seed, 3000, 12000);
  }
  for (uint32_t seed : {7u, 8u}) {
    in_place += RunDifferential<node_hash_map<uint64_t, uint64_t>>(seed, 2000, 12000);
    in_place += RunDifferential<node_hash_map<uint64_t, uint64_t, WeakHash>>(seed, 3000, 12000);
  }
  MESSAGE("in-place rehashes: " << in_place);
  EXPECT_GT(in_place, 0);
}

TEST_CASE("node_hash_map keeps every element at its address while the table grows and churns") {
  node_hash_map<int, std::string> m;
  std::map<int, std::pair<const std::string*, const int*>> where;
  for (int i = 0; i < 3000; ++i) {
    auto [it, inserted] = m.try_emplace(i, std::to_string(i * 7));
    REQUIRE(inserted);
    where[i] = {&it->second, &it->first};
    if (i % 3 == 2) {  // erase some earlier ones, leaving tombstones for in-place cleanups
      REQUIRE_EQ(m.erase(i - 1), 1u);
      where.erase(i - 1);
    }
  }
  m.rehash(0);
  node_hash_map<int, std::string> moved = std::move(m);
  REQUIRE_EQ(moved.size(), where.size());
  for (const auto& [key, addresses] : where) {
    auto it = moved.find(key);
    REQUIRE(it != moved.end());
    EXPECT_EQ(&it->second, addresses.first);
    EXPECT_EQ(&it->first, addresses.second);
    EXPECT_EQ(*addresses.first, std::to_string(key * 7));
  }
  // Copies own their elements; values are compared, not addresses.
  node_hash_map<int, std::string> copy = moved;
  EXPECT(copy == moved);
  EXPECT(&copy.at(0) != &moved.at(0));
  node_hash_map<int, std::unique_ptr<int>> owners;
  owners.try_emplace(1, std::make_unique<int>(1));
  // Piecewise arguments do not show the key: the element is built first, then placed or freed.
  EXPECT(owners.emplace(std::piecewise_construct, std::forward_as_tuple(2),
                        std::forward_as_tuple(new int(2))).second);
  EXPECT_FALSE(owners.emplace(std::piecewise_construct, std::forward_as_tuple(2),
                              std::forward_as_tuple(new int(3))).second);
  EXPECT_EQ(*owners.at(2), 2);
  owners.clear();
  EXPECT(owners.empty());
}

TEST_CASE("String keys are found by string, string_view and const char*") {
  flat_hash_map<std::string, int> m;
  m["alpha"] = 1;
  m.try_emplace(std::string_view("beta"), 2);
  m.insert({"gamma", 3});
  EXPECT_EQ(m.at("alpha"), 1);
  EXPECT_EQ(m.at(std::string_view("beta")), 2);
  EXPECT_EQ(m.find(std::string("gamma"))->second, 3);
  EXPECT(m.contains(std::string_view("gamma")));
  EXPECT_FALSE(m.contains("delta"));
  std::string lvalue = "epsilon";
  m[lvalue] = 4;
  m.try_emplace(lvalue, 5);
  EXPECT_EQ(lvalue, "epsilon");  // looked up and copied, never moved from
  EXPECT_EQ(m.at("epsilon"), 4);
  EXPECT_EQ(m.erase(std::string_view("alpha")), 1u);
  EXPECT_EQ(m.size(), 3u);

  flat_hash_map<std::string_view, int> views;
  std::string owner = "name";
  views[owner] = 5;
  EXPECT_EQ(views.at(std::string("name")), 5);
  EXPECT_EQ(Hash<std::string>{}(owner), Hash<std::string_view>{}(owner));
}

TEST_CASE("try_emplace and insert leave an existing entry and their arguments alone") {
  flat_hash_map<int, std::unique_ptr<int>> m;
  m.try_emplace(1, std::make_unique<int>(10));
  auto p = std::make_unique<int>(20);
  auto res = m.try_emplace(1, std::move(p));
  EXPECT_FALSE(res.second);
  EXPECT_EQ(*res.first->second, 10);
  EXPECT(p != nullptr);  // not moved from

  flat_hash_set<std::string> s;
  EXPECT(s.insert("x").second);
  EXPECT_FALSE(s.insert("x").second);
  EXPECT_FALSE(s.emplace(std::string("x")).second);
  EXPECT_EQ(s.size(), 1u);
}

// An insertion that grows the table must not read its arguments from the freed array.
TEST_CASE("Inserting a copy of an element of the same map survives the growth it causes") {
  for (int n = 1; n < 40; ++n) {
    flat_hash_map<int, std::string> m;
    for (int i = 0; i < n; ++i) m[i] = std::string(40, static_cast<char>('a' + i % 26));
    const std::string& first = m.at(0);
    m.try_emplace(n, first);
    EXPECT_EQ(m.at(n), std::string(40, 'a'));
    const auto& entry = *m.find(1);
    m.emplace(n + 1, entry.second);
    EXPECT_EQ(m.at(n + 1), m.at(1));
  }
}

TEST_CASE("Copies, moves, swaps and equality") {
  flat_hash_map<int, std::string> a = {{1, "one"}, {2, "two"}, {3, "three"}};
  flat_hash_map<int, std::string> b = a;
  EXPECT(a == b);
  b[2] = "deux";
  EXPECT(a != b);
  flat_hash_map<int, std::string> c = std::move(b);
  EXPECT(b.empty());
  EXPECT_EQ(c.at(2), "deux");
  swap(a, c);
  EXPECT_EQ(a.at(2), "deux");
  EXPECT_EQ(c.at(2), "two");
  c = a;
  EXPECT(c == a);
  auto [it, inserted] = c.insert_or_assign(1, "uno");
  EXPECT_FALSE(inserted);
  EXPECT_EQ(it->second, "uno");
}

TEST_CASE("reserve makes room without later growth; rehash(0) shrinks to fit") {
  flat_hash_set<int> s;
  s.reserve(1000);
  size_t cap = s.capacity();
  EXPECT_GE(cap - cap / 8, 1000u);
  for (int i = 0; i < 1000; ++i) s.insert(i);
  EXPECT_EQ(s.capacity(), cap);
  for (int i = 10; i < 1000; ++i) s.erase(i);
  s.rehash(0);
  EXPECT_EQ(s.capacity(), 15u);
  for (int i = 0; i < 10; ++i) EXPECT(s.contains(i));
}

}  // namespace
}  // namespace core
