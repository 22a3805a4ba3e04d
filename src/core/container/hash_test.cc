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

// The byte path written out from its definition, as a reference for each size class.
uint64_t ReferenceBytes(uint64_t state, const unsigned char* b, size_t n) {
  while (n > 1024) {
    state = Mix(state + LowLevelHash(b, 1024, Seed(), kHashSalt), kMul);
    b += 1024;
    n -= 1024;
  }
  if (n == 0) return state;
  if (n <= 3) {
    uint64_t v = b[0] | (uint64_t{b[n / 2]} << (8 * (n / 2))) | (uint64_t{b[n - 1]} << (8 * (n - 1)));
    return Mix(state + v, kMul);
  }
  if (n <= 8) {
    uint64_t v = Load32(b) | (uint64_t{Load32(b + n - 4)} << (8 * (n - 4)));
    return Mix(state + v, kMul);
  }
  if (n <= 16) {
    uint64_t lo = Load64(b), hi = Load64(b + n - 8);
    uint64_t s = state + kMul;
    return Mix(s ^ hi, ((lo << 11) | (lo >> 53)) + s);
  }
  return Mix(state + LowLevelHash(b, n, Seed(), kHashSalt), kMul);
}

TEST_CASE("Mix folds the 128-bit product") {
  EXPECT_EQ(Mix(0, 12345), 0u);
  EXPECT_EQ(Mix(1, 7), 7u);
  EXPECT_EQ(Mix(uint64_t{1} << 63, 2), 1u);  // high half 1, low half 0
  EXPECT_EQ(Mix(~uint64_t{0}, ~uint64_t{0}), (uint64_t{1}) ^ (~uint64_t{0} - 1));
}

TEST_CASE("The state starts at the seed address and integers mix by zero extension") {
  EXPECT_EQ(Hash<int>{}(-1), Mix(Seed() + 0xFFFFFFFFu, kMul));
  EXPECT_EQ(Hash<uint64_t>{}(42), Mix(Seed() + 42, kMul));
  EXPECT_EQ(Hash<char>{}('\xff'), Mix(Seed() + 0xFF, kMul));
  EXPECT_EQ(Hash<bool>{}(true), Mix(Seed() + 1, kMul));
  enum class Color : int16_t { kRed = -2 };
  EXPECT_EQ(Hash<Color>{}(Color::kRed), Mix(Seed() + 0xFFFE, kMul));
  int x = 0;
  uint64_t addr = reinterpret_cast<uintptr_t>(&x);
  EXPECT_EQ(Hash<int*>{}(&x), Mix(Mix(Seed() + addr, kMul) + addr, kMul));
  EXPECT_EQ(Hash<std::pair<int, int>>{}({1, 2}), Mix(Mix(Seed() + 1, kMul) + 2, kMul));
  EXPECT_EQ((Hash<std::tuple<int, int>>{}({1, 2})), (Hash<std::pair<int, int>>{}({1, 2})));
}

TEST_CASE("Strings hash their bytes by size class, then their length") {
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t n : {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 63, 64, 65, 128, 1023, 1024, 1025, 2048,
                   2049, 4100}) {
    CAPTURE(n);
    std::string_view s(data.data(), n);
    uint64_t expected = Mix(ReferenceBytes(Seed(), bytes, n) + n, kMul);
    EXPECT_EQ(Hash<std::string_view>{}(s), expected);
    EXPECT_EQ(Hash<std::string>{}(std::string(s)), expected);
  }
}

TEST_CASE("Equal strings hash equally; empty and one NUL byte differ") {
  EXPECT_EQ(Hash<std::string>{}("hello"), Hash<std::string>{}(std::string("hel") + "lo"));
  EXPECT_NE(Hash<std::string>{}(""), Hash<std::string>{}(std::string(1, '\0')));
  EXPECT_NE(Hash<std::string>{}("ab"), Hash<std::string>{}("ba"));
  // Distinct keys seldom collide: a crude check of spread over a realistic key set.
  std::vector<size_t> hashes;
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
    return H::combine(std::move(state), p.x, p.y);
  }
};

TEST_CASE("Types join through CoreHashValue; containers combine contents and size") {
  EXPECT_EQ(Hash<Point>{}({3, 4}), (Hash<std::pair<int, int>>{}({3, 4})));
  std::vector<int> v = {1, 2, 3};
  std::vector<int> w = {1, 2};
  EXPECT_NE(Hash<std::vector<int>>{}(v), Hash<std::vector<int>>{}(w));
  EXPECT_EQ(Hash<std::vector<int>>{}(v), Hash<std::vector<int>>{}(std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Hash<double>{}(0.0), Hash<double>{}(-0.0));
  EXPECT_NE(Hash<double>{}(1.0), Hash<double>{}(2.0));
  EXPECT(IsHashable<Point>::value);
}

}  // namespace
}  // namespace hash_internal
}  // namespace core
