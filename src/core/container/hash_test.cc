/*
 * Pins the exact values the hash functions give, then checks how well they spread. Functions that
 * take a seed or state are compared with fixed tables over one byte pattern. Hash itself starts
 * from a seed that can change between processes, so its expected values are rebuilt at run time
 * from Seed(), kMul and Mix, and a change to the order or number of mixing rounds makes them fail.
 */
#include "core/container/hash.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/container/internal/low_level_hash.h"
#include "testing/test.h"

namespace core {
namespace hash_internal {
namespace {

constexpr uint64_t kMul = MixingHashState::kMul;

uint64_t Seed() { return MixingHashState::Seed(); }

// Input bytes shared by the known-answer tables: byte i is (37 i + 11) mod 256.
std::string PatternBytes(size_t n) {
  std::string data;
  for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  return data;
}

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct KnownAnswer {
  size_t length;
  uint64_t hash;
};

TEST_CASE("Mix folds the 128-bit product") {
  EXPECT_EQ(Mix(kMul, 0x0123456789abcdefULL), 0xcb21778aad693628ULL);
  EXPECT_EQ(Mix(0, 12345), 0u);
  EXPECT_EQ(Mix(1, 7), 7u);
  EXPECT_EQ(Mix(uint64_t{1} << 63, 2), 1u);  // high half 1, low half 0
  // (2^64 - 1)^2 is 2^128 - 2^65 + 1, so the high half is 2^64 - 2 and the low half is 1.
  EXPECT_EQ(Mix(~uint64_t{0}, ~uint64_t{0}), (uint64_t{1}) ^ (~uint64_t{0} - 1));
}

TEST_CASE("The state starts at the seed address and integers mix by zero extension") {
  // A negative int is widened as an unsigned value of its own width, so -1 adds 32 one bits and
  // not 64.
  EXPECT_EQ(Hash<int>{}(-1), Mix(Seed() + 0xFFFFFFFFu, kMul));
  EXPECT_EQ(Hash<uint64_t>{}(42), Mix(Seed() + 42, kMul));
  EXPECT_EQ(Hash<char>{}('\xff'), Mix(Seed() + 0xFF, kMul));
  EXPECT_EQ(Hash<bool>{}(true), Mix(Seed() + 1, kMul));
  enum class Color : int16_t { kRed = -2 };
  EXPECT_EQ(Hash<Color>{}(Color::kRed), Mix(Seed() + 0xFFFE, kMul));
  int x = 0;
  uint64_t addr = reinterpret_cast<uintptr_t>(&x);
  // A pointer is mixed in twice: the address is added again to the state after the first round.
  EXPECT_EQ(Hash<int*>{}(&x), Mix(Mix(Seed() + addr, kMul) + addr, kMul));
  // Members go in one after the other, each added to the state the last one left, with no count at
  // the end.
  EXPECT_EQ(Hash<std::pair<int, int>>{}({1, 2}), Mix(Mix(Seed() + 1, kMul) + 2, kMul));
  EXPECT_EQ((Hash<std::tuple<int, int>>{}({1, 2})), (Hash<std::pair<int, int>>{}({1, 2})));
}

// Values computed independently of this code base from the algorithm's definition.
TEST_CASE("LowLevelHash matches known answers at every branch boundary") {
  const uint64_t seed = 0x0123456789abcdefULL;
  const KnownAnswer answers[] = {
      {0, 0xc37981abc7aeab10ull},   {1, 0xdbc861f9fbabe30full},   {3, 0x833e6e765a67de12ull},
      {4, 0x33b0ec24c308cb62ull},   {8, 0xbebb340e91394c45ull},   {9, 0x617461b4e33126a5ull},
      {16, 0xbc9d3264776b4902ull},  {17, 0xa08a99491fff0be1ull},  {64, 0xb5da6f91987819aaull},
      {65, 0xb343181c9b6fb355ull},  {100, 0x8fc9126ccbd60165ull}, {1024, 0x2f785e617ef3f166ull},
  };
  const std::string data = PatternBytes(1024);
  for (const KnownAnswer& a : answers) {
    CAPTURE(a.length);
    EXPECT_EQ(LowLevelHash(data.data(), a.length, seed, kHashSalt), a.hash);
  }
}

TEST_CASE("The short byte path matches known answers for each size class") {
  const uint64_t state = 0xfedcba9876543210ULL;
  // Each length reads a prefix of the same pattern. With no bytes the state comes back unmixed,
  // which is why the first answer equals it.
  const KnownAnswer answers[] = {
      {0, 0xfedcba9876543210ull},  {1, 0xd460660267004ae0ull}, {2, 0x82ad0b2dec5ad1b3ull},
      {3, 0xed740d4783b791acull},  {4, 0xce104ac3e7c47eb0ull}, {5, 0x0c37c6ee05319e11ull},
      {8, 0x9dcfa1dd0acae36cull},  {9, 0x5414b7ba3d4c9bcdull}, {15, 0x041602757ec24bbeull},
      {16, 0x9d1f0ff29a03d312ull},
  };
  const std::string data = PatternBytes(16);
  for (const KnownAnswer& a : answers) {
    CAPTURE(a.length);
    EXPECT_EQ(MixingHashState::CombineContiguousImpl(state, Bytes(data), a.length), a.hash);
  }
}

TEST_CASE("Long strings hash in 1024-byte chunks, then the tail, then the length") {
  const std::string data = PatternBytes(2100);
  const unsigned char* b = Bytes(data);
  // Each chunk is hashed from Seed(), not from the running state; the state enters only by
  // addition before the Mix.
  auto chunk = [](uint64_t state, const unsigned char* p, size_t n) {
    return Mix(state + LowLevelHash(p, n, Seed(), kHashSalt), kMul);
  };
  const uint64_t two_chunks = chunk(chunk(Seed(), b, 1024), b + 1024, 1024);
  struct Case {
    size_t length;
    uint64_t bytes_state;
  };
  // What remains after whole chunks picks its path by size: 1025 leaves 1 byte for the short path,
  // 2100 leaves 52, hashed like a chunk, and 1024 and 2048 leave nothing to add.
  const Case cases[] = {
      {1024, chunk(Seed(), b, 1024)},
      {1025, MixingHashState::CombineContiguousImpl(chunk(Seed(), b, 1024), b + 1024, 1)},
      {2048, two_chunks},
      {2100, chunk(two_chunks, b + 2048, 52)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.length);
    const std::string_view s(data.data(), c.length);
    const uint64_t expected = Mix(c.bytes_state + c.length, kMul);
    EXPECT_EQ(Hash<std::string_view>{}(s), expected);
    EXPECT_EQ(Hash<std::string>{}(std::string(s)), expected);
  }
}

TEST_CASE("Every input bit of every size class spreads over the hash") {
  for (size_t n : {1, 2, 3, 4, 5, 8, 9, 12, 16, 17, 33, 64, 65, 200, 1024, 1025, 2100}) {
    CAPTURE(n);
    std::string data = PatternBytes(n);
    const uint64_t base = Hash<std::string>{}(data);
    int flips = 0;
    int changed_bits = 0;
    int unchanged = 0;
    // Inputs over 64 bytes are sampled at every 7th byte, which bounds the work: 2100 bytes give
    // 300 positions and 2400 flips.
    for (size_t i = 0; i < n; i += (n > 64 ? 7 : 1)) {
      for (int bit = 0; bit < 8; ++bit) {
        data[i] = static_cast<char>(data[i] ^ (1 << bit));
        const int diff = __builtin_popcountll(Hash<std::string>{}(data) ^ base);
        // The same XOR again restores the byte, so each hash compared with base differs from it by
        // one input bit.
        data[i] = static_cast<char>(data[i] ^ (1 << bit));
        unchanged += diff == 0;
        changed_bits += diff;
        ++flips;
      }
    }
    EXPECT_EQ(unchanged, 0);
    // About half of the 64 output bits change on average.
    const double mean = static_cast<double>(changed_bits) / flips;
    // The ideal mean is 32. The band has to be wide because a 1-byte input averages only 8 flips.
    EXPECT_GT(mean, 24.0);
    EXPECT_LT(mean, 40.0);
  }
}

TEST_CASE("Equal strings hash equally; empty and one NUL byte differ") {
  EXPECT_EQ(Hash<std::string>{}("hello"), Hash<std::string>{}(std::string("hel") + "lo"));
  EXPECT_NE(Hash<std::string>{}(""), Hash<std::string>{}(std::string(1, '\0')));
  EXPECT_NE(Hash<std::string>{}("ab"), Hash<std::string>{}("ba"));
  // Distinct keys seldom collide: a crude check of spread over a realistic key set.
  std::vector<size_t> hashes;
  // With 64-bit hashes, 10000 keys make about 5 * 10^7 pairs against 1.8 * 10^19 values, so even
  // one collision points to poor mixing.
  for (int i = 0; i < 10000; ++i) hashes.push_back(Hash<std::string>{}("key" + std::to_string(i)));
  std::sort(hashes.begin(), hashes.end());
  EXPECT(std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end());
}

TEST_CASE("LowLevelHash of an empty input") {
  const uint64_t s = 0x0123456789abcdefULL;
  EXPECT_EQ(LowLevelHash("", 0, s, kHashSalt), Mix(Mix(kHashSalt[1], s ^ kHashSalt[0]), kHashSalt[1]));
}

TEST_CASE("LowLevelHash reads each input byte and nothing past the end") {
  // Every byte of every length class changes the result; ASan reports overreads.
  for (size_t n : {1, 3, 4, 8, 9, 16, 17, 64, 65, 100, 1024}) {
    CAPTURE(n);
    // A heap buffer of n bytes ends where the input ends, so a read past it falls outside the
    // vector's elements.
    std::vector<unsigned char> buf(n, 0x5a);
    uint64_t base = LowLevelHash(buf.data(), n, 1, kHashSalt);
    for (size_t i = 0; i < n; ++i) {
      buf[i] ^= 1;
      EXPECT_NE(LowLevelHash(buf.data(), n, 1, kHashSalt), base);
      buf[i] ^= 1;
    }
  }
}

struct Point {
  int x, y;
  template <typename H>
  friend H CoreHashValue(H state, const Point& p) {
    // Passing the members in this order gives the same rounds as a pair of ints, which the next
    // test relies on.
    return H::combine(std::move(state), p.x, p.y);
  }
};

TEST_CASE("Types join through CoreHashValue; containers combine contents and size") {
  EXPECT_EQ(Hash<Point>{}({3, 4}), (Hash<std::pair<int, int>>{}({3, 4})));
  std::vector<int> v = {1, 2, 3};
  std::vector<int> w = {1, 2};
  EXPECT_NE(Hash<std::vector<int>>{}(v), Hash<std::vector<int>>{}(w));
  EXPECT_EQ(Hash<std::vector<int>>{}(v), Hash<std::vector<int>>{}(std::vector<int>{1, 2, 3}));
  // 0.0 == -0.0 though their bits differ, and equal keys must hash equally to be found in a table.
  EXPECT_EQ(Hash<double>{}(0.0), Hash<double>{}(-0.0));
  EXPECT_NE(Hash<double>{}(1.0), Hash<double>{}(2.0));
  EXPECT(IsHashable<Point>::value);
}

}  // namespace
}  // namespace hash_internal
}  // namespace core
