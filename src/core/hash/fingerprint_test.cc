/*
 * Checks the hashes in three ways: against fixed values, the fingerprint against two separate
 * 32-bit hashes, and by changing inputs and expecting other results. The random inputs come from
 * generators with fixed seeds, so each run tests the same bytes and a failure repeats.
 */
#include "core/hash/fingerprint.h"

#include <random>
#include <string>

#include "core/hash/city.h"
#include "testing/test.h"

namespace {

TEST_CASE("Fingerprint reference values") {
  struct Case {
    std::string input;
    uint32_t hash32;
    uint64_t hash64;
    uint64_t fingerprint;
    uint64_t city;
  };
  // The three inputs reach different paths: no bytes at all, a tail of unsigned bytes, and one
  // whole word of bytes that read as negative. The upper half of each fingerprint repeats hash32,
  // as both use seed 0.
  const Case cases[] = {
      {"", 0xBD49D10Du, 0x089FB68F96649407u, 0xBD49D10D10CBEE50u, 0xC47B6E9E3A970ED3u},
      {"abc", 0x251E4793u, 0x7FDD80629C57FD61u, 0x251E4793C1E0C8D4u, 0x224CA0A599A6C2BFu},
      {"\xff\xff\xff\xff", 0x09BC5267u, 0x94CE7E671BA5AAE5u, 0x09BC52674D178603u,
       0xF5A65053DBCC688Bu},
  };
  for (const Case& c : cases) {
    CAPTURE(c.input);
    EXPECT_EQ(Hash32StringWithSeed(c.input.data(), c.input.size(), 0), c.hash32);
    EXPECT_EQ(Hash64StringWithSeed(c.input.data(), c.input.size(), 0), c.hash64);
    EXPECT_EQ(FingerprintInterleavedImplementation(c.input.data(), c.input.size()),
              c.fingerprint);
    EXPECT_EQ(util_hash::CityHash64(c.input.data(), c.input.size()), c.city);
  }
}

TEST_CASE("The fingerprint's two lanes are the 32-bit hash with seeds 0 and 102072") {
  std::mt19937_64 rng(7);
  // Every tail case, one and two blocks, with bytes above 0x7f everywhere.
  for (size_t len = 0; len <= 100; ++len) {
    for (int round = 0; round < 4; ++round) {
      std::string s(len, '\0');
      for (char& ch : s) ch = static_cast<char>(rng());
      CAPTURE(len);
      // Built without the replacement of 0 and 1, so the equality below holds only for inputs
      // whose joined value is above 1.
      const uint64_t expected =
          (static_cast<uint64_t>(Hash32StringWithSeed(s.data(), len, 0)) << 32) |
          Hash32StringWithSeed(s.data(), len, 102072);
      const uint64_t f = FingerprintInterleavedImplementation(s.data(), len);
      EXPECT_GT(f, 1u);
      EXPECT_EQ(f, expected);
    }
  }
}

TEST_CASE("Seeds, lengths and every byte change the hashes") {
  // Sensitivity across the tail cases: flipping any single bit of the input or the seed changes
  // each hash. A dropped byte in some tail case, or a misplaced shift, would leave it unchanged.
  std::mt19937_64 rng(11);
  // Lengths up to 140 take CityHash64 through its four routes, with one chunk from 65 to 128 bytes
  // and two from 129.
  for (size_t len = 1; len <= 140; ++len) {
    std::string s(len, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    const uint32_t h32 = Hash32StringWithSeed(s.data(), len, 5);
    const uint64_t h64 = Hash64StringWithSeed(s.data(), len, 5);
    const uint64_t city = util_hash::CityHash64(s.data(), len);
    EXPECT_NE(Hash32StringWithSeed(s.data(), len, 6), h32);
    EXPECT_NE(Hash64StringWithSeed(s.data(), len, 6), h64);
    // At length 1 this compares with the hash of the empty string.
    EXPECT_NE(Hash32StringWithSeed(s.data(), len - 1, 5), h32);
    EXPECT_NE(Hash64StringWithSeed(s.data(), len - 1, 5), h64);
    EXPECT_NE(util_hash::CityHash64(s.data(), len - 1), city);
    for (size_t i = 0; i < len; ++i) {
      // The step of 7 tries the lowest and the highest bit of each byte; the highest is the sign
      // where the 32-bit hash reads whole words.
      for (int bit = 0; bit < 8; bit += 7) {
        // A fresh copy each time, so that exactly one bit differs from s.
        std::string t = s;
        t[i] = static_cast<char>(t[i] ^ (1 << bit));
        CAPTURE(len);
        CAPTURE(i);
        EXPECT_NE(Hash32StringWithSeed(t.data(), len, 5), h32);
        EXPECT_NE(Hash64StringWithSeed(t.data(), len, 5), h64);
        EXPECT_NE(util_hash::CityHash64(t.data(), len), city);
      }
    }
  }
}

}  // namespace
