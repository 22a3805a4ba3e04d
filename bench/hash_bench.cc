// Hashing and hash-table operations of core::Hash and core::flat_hash_map against
// std::hash / std::unordered_map and boost::hash / boost::unordered_flat_map, on the same keys.
//
// Tables: insertion of N random 64-bit keys into an empty table, then N lookups of present keys
// (hit) and of absent keys (miss), at N = 1e3 (repeated, so the table stays in cache) and
// N = 1e7 (out of cache; fewer repetitions).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "bench/harness.h"
#include "core/container/flat_hash_map.h"
#include "core/container/hash.h"

namespace {

// The fixed seed gives every run the same keys, so results of separate runs compare like with
// like. Nothing removes duplicates, though among 64-bit values they are very unlikely.
std::vector<uint64_t> RandomKeys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(n);
  for (auto& k : keys) k = rng();
  return keys;
}

// Each character takes one draw from the generator and is a lowercase letter, so the same three
// arguments reproduce the same strings.
std::vector<std::string> RandomStrings(size_t n, size_t len, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out(n);
  for (auto& s : out) {
    s.resize(len);
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  }
  return out;
}

// Summing the hashes makes the result depend on every call, which keeps the loop from being
// optimised away. The sum may wrap, which is harmless for an unsigned type.
template <typename Hasher, typename Keys>
uint64_t HashAll(const Keys& keys, int rounds) {
  Hasher h;
  uint64_t acc = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& k : keys) acc += h(k);
  }
  return acc;
}

// Each round starts from a new map with no reserve, so the time covers growth and rehashing as
// well as the map's destruction at the end of the round.
template <typename Map>
uint64_t InsertAll(const std::vector<uint64_t>& keys, int rounds) {
  uint64_t acc = 0;
  for (int r = 0; r < rounds; ++r) {
    Map m;
    for (uint64_t k : keys) m.emplace(k, k);
    // A repeated key leaves the size unchanged, so this adds the number of distinct keys.
    acc += m.size();
  }
  return acc;
}

// Returns the number of successful lookups over all rounds: 1000 present keys in 1000 rounds give
// 1000000, absent keys give 0. Mapped values are never read, so only the search is timed.
template <typename Map, typename Key>
uint64_t LookupAll(const Map& m, const std::vector<Key>& keys, int rounds) {
  uint64_t acc = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& k : keys) {
      auto it = m.find(k);
      acc += it != m.end() ? 1 : 0;
    }
  }
  return acc;
}

// Runs outside the timed callables, so the lookup benches don't pay for filling the table.
template <typename Map, typename Key>
Map Build(const std::vector<Key>& keys) {
  Map m;
  for (const auto& k : keys) m.emplace(k, 1);
  return m;
}

using OurMap = core::flat_hash_map<uint64_t, uint64_t>;
using StdMap = std::unordered_map<uint64_t, uint64_t>;
using BoostMap = boost::unordered_flat_map<uint64_t, uint64_t>;

void TableBench(size_t n, int rounds, const bench::Options& options) {
  // Only these two labels exist; a call with another size needs its own.
  const std::string size = n >= 1000000 ? "1e7" : "1e3";
  // One call performs this many operations: 1000 keys in 1000 rounds make 1000000, the divisor for
  // the ns/op figures.
  const int64_t items = static_cast<int64_t>(n) * rounds;
  std::vector<uint64_t> keys = RandomKeys(n, 1);
  std::vector<uint64_t> hits = keys;
  // Looking keys up in insertion order could favour a table whose nodes were allocated in that
  // order, so the hits are visited shuffled.
  std::shuffle(hits.begin(), hits.end(), std::mt19937_64(2));
  // Another seed makes these keys absent in practice: even at 1e7 keys, a match with a stored
  // 64-bit key is very unlikely.
  std::vector<uint64_t> misses = RandomKeys(n, 3);
  // At 1e3 the open-addressing peer sets the goals of inserting and of missing.
  bench::Options against_boost = options;
  // The goal is only printed beside the ratio; missing it fails nothing. Finding hits keeps the
  // plain options.
  if (n == 1000) against_boost.goal = 1.0;

  bench::Compare("insert u64, " + size, "std::unordered_map", items,
                 [&] { return InsertAll<OurMap>(keys, rounds); },
                 [&] { return InsertAll<StdMap>(keys, rounds); }, options);
  bench::Compare("insert u64, " + size, "boost::unordered_flat", items,
                 [&] { return InsertAll<OurMap>(keys, rounds); },
                 [&] { return InsertAll<BoostMap>(keys, rounds); }, against_boost);

  {
    OurMap ours = Build<OurMap>(keys);
    StdMap std_map = Build<StdMap>(keys);
    bench::Compare("find hit u64, " + size, "std::unordered_map", items,
                   [&] { return LookupAll(ours, hits, rounds); },
                   [&] { return LookupAll(std_map, hits, rounds); }, options);
    bench::Compare("find miss u64, " + size, "std::unordered_map", items,
                   [&] { return LookupAll(ours, misses, rounds); },
                   [&] { return LookupAll(std_map, misses, rounds); }, options);
  }
  {
    // The block above has already destroyed its two maps, so no more than two built tables are
    // alive at once, which matters at 1e7 keys.
    OurMap ours = Build<OurMap>(keys);
    BoostMap boost_map = Build<BoostMap>(keys);
    bench::Compare("find hit u64, " + size, "boost::unordered_flat", items,
                   [&] { return LookupAll(ours, hits, rounds); },
                   [&] { return LookupAll(boost_map, hits, rounds); }, options);
    bench::Compare("find miss u64, " + size, "boost::unordered_flat", items,
                   [&] { return LookupAll(ours, misses, rounds); },
                   [&] { return LookupAll(boost_map, misses, rounds); }, against_boost);
  }
}

void StringTableBench() {
  constexpr size_t kN = 1000;
  constexpr int kRounds = 200;
  // The lookups below use these same strings in insertion order, so every one is a hit that must
  // also compare the characters.
  std::vector<std::string> keys = RandomStrings(kN, 16, 4);
  using Ours = core::flat_hash_map<std::string, int>;
  using Std = std::unordered_map<std::string, int>;
  using Boost = boost::unordered_flat_map<std::string, int>;
  Ours ours = Build<Ours>(keys);
  Std std_map = Build<Std>(keys);
  Boost boost_map = Build<Boost>(keys);
  bench::Compare("find hit string(16), 1e3", "std::unordered_map", kN * kRounds,
                 [&] { return LookupAll(ours, keys, kRounds); },
                 [&] { return LookupAll(std_map, keys, kRounds); });
  bench::Compare("find hit string(16), 1e3", "boost::unordered_flat", kN * kRounds,
                 [&] { return LookupAll(ours, keys, kRounds); },
                 [&] { return LookupAll(boost_map, keys, kRounds); });
}

void HashBench() {
  constexpr int kRounds = 100;
  std::vector<uint64_t> ints = RandomKeys(10000, 5);
  bench::Compare("hash u64", "std::hash", 10000 * kRounds,
                 [&] { return HashAll<core::Hash<uint64_t>>(ints, kRounds); },
                 [&] { return HashAll<std::hash<uint64_t>>(ints, kRounds); });
  bench::Compare("hash u64", "boost::hash", 10000 * kRounds,
                 [&] { return HashAll<core::Hash<uint64_t>>(ints, kRounds); },
                 [&] { return HashAll<boost::hash<uint64_t>>(ints, kRounds); });
  for (size_t len : {8, 16, 32, 64, 256, 4096}) {
    // Only length 4096 takes the smaller count: 200 strings are 819200 bytes a round, where 5000
    // would be about 20 MB.
    const size_t count = len >= 1024 ? 200 : 5000;
    std::vector<std::string> strings = RandomStrings(count, len, len);
    // The views point into the strings, which must stay alive and unchanged while they are hashed.
    // Times are per string, not per byte.
    std::vector<std::string_view> views(strings.begin(), strings.end());
    const std::string what = "hash string(" + std::to_string(len) + ")";
    bench::Compare(what, "std::hash", static_cast<int64_t>(count) * kRounds,
                   [&] { return HashAll<core::Hash<std::string_view>>(views, kRounds); },
                   [&] { return HashAll<std::hash<std::string_view>>(views, kRounds); });
    bench::Compare(what, "boost::hash", static_cast<int64_t>(count) * kRounds,
                   [&] { return HashAll<core::Hash<std::string_view>>(views, kRounds); },
                   [&] { return HashAll<boost::hash<std::string_view>>(views, kRounds); });
  }
}

}  // namespace

int main() {
  HashBench();
  TableBench(1000, 1000, bench::Options());
  StringTableBench();
  // One warm-up and three timed repetitions, each a single pass over the keys; the reported median
  // is the middle of the three times.
  TableBench(10000000, 1, bench::Options{1, 3});
  return 0;
}
