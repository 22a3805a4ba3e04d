/*
 * Checks the fixed key hashes in two ways: against the library's CityHash64 and against a separate
 * Python implementation run as a child process. The keys go to the script as lines of hex, and its
 * answers come back one per line in the same order, so the line number is what links a result to
 * its key.
 */
#include "stats/norvik/util/fixed_key_hashes.h"

#include <cinttypes>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/hash/city.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace {

std::string HexOfBytes(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Read as unsigned, since a negative char would give a negative index for bytes above 0x7f. Byte
  // 0xaf becomes "af".
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string HexOfHash(uint64_t hash) {
  // Sixteen digits and the terminating null; leading zeros are kept so that the text matches the
  // script's %016x.
  char text[17];
  std::snprintf(text, sizeof(text), "%016" PRIx64, hash);
  return text;
}

// The hash of keys of at most 16 bytes, written from the algorithm's description, independently of
// the library's code.
constexpr char kReferenceHashScript[] = R"PY(
import sys
M = (1 << 64) - 1
K = 0xc6a4a7935bd1e995
def rotr(v, s):
    s %= 64
    return v if s == 0 else ((v >> s) | (v << (64 - s))) & M
def short_key_hash(s):
    n = len(s)
    if n == 0:
        return 0xc47b6e9e3a970ed3
    if n <= 3:
        y = s[0] + 256 * s[n // 2]
        e = (y * 0xc47b6e9e3a970ed3) & M
        a = e ^ ((0xc70f6907e782aa0b * (n + 4 * s[n - 1])) & M)
        return ((a ^ (a >> 47)) * 0xc47b6e9e3a970ed3) & M
    if n <= 8:
        b = n + 8 * int.from_bytes(s[:4], 'little')
        a = ((b ^ int.from_bytes(s[-4:], 'little')) * K) & M
        b = ((b ^ a ^ (a >> 47)) * K) & M
        return ((b ^ (b >> 47)) * K) & M
    e = int.from_bytes(s[:8], 'little')
    f = int.from_bytes(s[-8:], 'little')
    a = ((e ^ rotr((n + f) & M, n)) * K) & M
    a = ((e ^ a ^ (a >> 47)) * K) & M
    return f ^ (((a ^ (a >> 47)) * K) & M)
for line in open(sys.argv[1]).read().split('\n')[:-1]:
    print('%016x' % short_key_hash(bytes.fromhex(line)))
)PY";

TEST_CASE("The fixed key hashes are CityHash64 of their keys and agree with a python3 reference") {
  struct FixedKey {
    std::string key;
    uint64_t hash;
  };
  const FixedKey fixed[] = {
      {"originator", stats_norvik::util::kOriginatorKeyHash},
      {"caller", stats_norvik::util::kCallerKeyHash},
      {"method", stats_norvik::util::kMethodKeyHash},
      {"cid", stats_norvik::util::kCidKeyHash},
      {"schedc", stats_norvik::util::kSchedcKeyHash},
      {"", stats_norvik::util::kEmptyKeyHash},
  };
  std::vector<std::string> keys;
  for (const FixedKey& f : fixed) {
    CAPTURE(f.key);
    EXPECT_EQ(util_hash::CityHash64(f.key.data(), f.key.size()), f.hash);
    // The fixed keys come first, so index i in `keys` is also index i in `fixed`.
    keys.push_back(f.key);
  }
  // Every length up to 16, with bytes above 0x7f too, against the reference.
  std::mt19937_64 rng(20261216);
  for (size_t length = 0; length <= 16; ++length) {
    for (int round = 0; round < 8; ++round) {
      std::string key(length, '\0');
      // Keeps the low byte of each draw. With 17 lengths and 8 rounds this adds 136 keys to the 6
      // fixed ones.
      for (char& c : key) c = static_cast<char>(rng());
      keys.push_back(key);
    }
  }
  ::testing::TempDir dir;
  std::string hex_lines;
  // An empty key becomes an empty line. The script drops only the piece after the last newline, so
  // these lines still count.
  for (const std::string& key : keys) hex_lines += HexOfBytes(key) + "\n";
  dir.Write("keys.txt", hex_lines);
  dir.Write("reference.py", kReferenceHashScript);
  std::istringstream reference(::testing::RunCommand(std::string(::testing::Python3()) + " '" +
                                                     dir.path() + "/reference.py' '" + dir.path() +
                                                     "/keys.txt'"));
  std::string line;
  size_t index = 0;
  while (std::getline(reference, line)) {
    // Stops on surplus output before it would index past the keys.
    REQUIRE(index < keys.size());
    const std::string& key = keys[index];
    CAPTURE(HexOfBytes(key));
    EXPECT_EQ(HexOfHash(util_hash::CityHash64(key.data(), key.size())), line);
    if (index < std::size(fixed)) EXPECT_EQ(HexOfHash(fixed[index].hash), line);
    ++index;
  }
  // Catches a script that failed or stopped early, where the loop would simply have compared fewer
  // lines.
  EXPECT_EQ(index, keys.size());
}

}  // namespace
