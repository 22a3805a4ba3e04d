#include "util/coding/shrunk_array.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"
#include "testing/test_jvm.h"

namespace {

constexpr uint64_t kPrefixPattern = 0xA5A5A5A5A5A5A5A5;

// The layout as the format's tables give it, decoded bit by bit: nothing here is shared with the
// reader.
struct Header {
  bool profile_mode = false;
  uint64_t offset_base = 0;
  int main[4] = {};
  int lex[3] = {};
  int sub[4] = {};
};

uint64_t Field(uint64_t word, int at, int bits) {
  return (word >> at) & ((uint64_t{1} << bits) - 1);
}

Header ParseHeader(const uint64_t header[2]) {
  Header h;
  h.main[3] = static_cast<int>(Field(header[0], 0, 7));
  h.sub[3] = static_cast<int>(Field(header[0], 7, 6)) + 1;
  h.offset_base = header[0] >> 13;
  for (int p = 0; p < 3; ++p) {
    h.main[p] = static_cast<int>(Field(header[1], 14 * p, 7));
    h.lex[p] = static_cast<int>(Field(header[1], 14 * p + 7, 7));
  }
  h.sub[0] = static_cast<int>(Field(header[1], 42, 7));
  h.sub[1] = static_cast<int>(Field(header[1], 49, 6)) + 1;
  h.sub[2] = static_cast<int>(Field(header[1], 55, 6)) + 1;
  h.profile_mode = (header[1] >> 63) != 0;
  return h;
}

// The bits [pos, pos + width) of the stream, one at a time; fails on a bit past the end.
uint64_t BitsAt(const std::vector<uint64_t>& words, uint64_t pos, int width) {
  uint64_t v = 0;
  if (width == 0) return v;
  REQUIRE_LT((pos + static_cast<uint64_t>(width) - 1) / 64, words.size());
  for (int b = 0; b < width; ++b) {
    const uint64_t p = pos + static_cast<uint64_t>(b);
    v |= ((words[p / 64] >> (p % 64)) & 1) << b;
  }
  return v;
}

uint64_t PaddedCount(uint64_t n) {
  const uint64_t m = (n - 1) % 128;
  if (m < 64) return (n + 63) / 64 * 64;
  if (m < 96) return (n + 31) / 32 * 32;
  return n;
}

// Decodes n elements from the words and the header, checking the layout on the way: the phantom
// profiles, the midpoint words, the exact end of the data and its zero high bits.
std::vector<uint64_t> DecodeByLayout(const std::vector<uint64_t>& words, size_t words_before,
                                     const uint64_t header[2], uint64_t n) {
  std::vector<uint64_t> values;
  if (n == 0) {
    EXPECT_EQ(header[0], 0u);
    EXPECT_EQ(header[1], 0u);
    EXPECT_EQ(words.size(), words_before);
    return values;
  }
  const Header h = ParseHeader(header);
  uint64_t base[4];
  base[0] = h.offset_base;
  for (int p = 0; p < 3; ++p) {
    base[p + 1] = h.lex[p] == 0
                      ? base[p]
                      : base[p] - static_cast<uint64_t>(h.lex[p]) * (uint64_t{1} << h.main[p]);
  }
  EXPECT_GE(base[3], 64 * words_before);
  std::vector<int> profile(n, 3);
  std::vector<uint64_t> start(n);
  uint64_t end = 0;
  if (!h.profile_mode) {
    for (uint64_t i = 0; i < n; ++i)
      start[i] = h.offset_base + i * static_cast<uint64_t>(h.main[3]);
    end = h.offset_base + n * static_cast<uint64_t>(h.main[3]);
  } else {
    REQUIRE_EQ(h.offset_base % 64, 0u);
    const uint64_t padded = PaddedCount(n);
    const uint64_t first_word = h.offset_base / 64;
    const uint64_t blocks = (n + 127) / 128;
    static constexpr int kQuarterWord[4] = {0, 1, 3, 4};
    std::vector<int> all(padded);
    for (uint64_t i = 0; i < padded; ++i) {
      const uint64_t word = first_word + 5 * (i / 128) + kQuarterWord[(i % 128) / 32];
      all[i] = static_cast<int>(BitsAt(words, 64 * word + 2 * (i % 32), 2));
      if (i < n) profile[i] = all[i];
      if (i >= n) EXPECT_EQ(all[i], all[0]);
    }
    // Payload starts, phantom positions included.
    std::vector<uint64_t> at(padded + 1);
    at[0] = h.offset_base + 64 * blocks + 2 * padded;
    for (uint64_t i = 0; i < padded; ++i) at[i + 1] = at[i] + static_cast<uint64_t>(h.main[all[i]]);
    for (uint64_t b = 0; b < blocks; ++b) {
      const uint64_t mid_word = BitsAt(words, 64 * (first_word + 5 * b + 2), 64);
      const uint64_t mid1 = at[128 * b + 32];
      const uint64_t mid2 = 128 * b + 96 <= padded ? at[128 * b + 96] : mid1;
      EXPECT_EQ(mid_word, (mid1 << 13) | (mid2 - mid1));
    }
    for (uint64_t i = 0; i < n; ++i) start[i] = at[i];
    end = at[n];
  }
  for (uint64_t i = 0; i < n; ++i) {
    const int q = profile[i];
    const uint64_t payload = BitsAt(words, start[i], h.main[q]);
    if (q < 3 && h.lex[q] != 0) {
      values.push_back(
          BitsAt(words, base[q] - (payload + 1) * static_cast<uint64_t>(h.lex[q]), h.lex[q]));
    } else if (q == 3 && h.sub[0] != 0) {
      const uint64_t k = payload % 4;
      const uint64_t g = payload / 4;
      uint64_t below = 0;
      for (uint64_t j = 0; j <= k; ++j) below += static_cast<uint64_t>(h.sub[j]);
      const uint64_t group = static_cast<uint64_t>(h.sub[0] + h.sub[1] + h.sub[2] + h.sub[3]);
      values.push_back(BitsAt(words, base[3] - g * group - below, h.sub[k]));
    } else {
      values.push_back(payload);
    }
  }
  const uint64_t end_words = std::max<uint64_t>(words_before, (end + 63) / 64);
  EXPECT_EQ(words.size(), end_words);
  if (end % 64 != 0 && end / 64 < words.size() && end / 64 >= words_before) {
    EXPECT_EQ(words[end / 64] >> (end % 64), 0u);
  }
  return values;
}

struct Written {
  uint64_t header[2] = {0, 0};
  std::vector<uint64_t> words;  // the whole vector, the prefix included
};

template <typename T>
Written WriteValues(const std::vector<uint64_t>& values, int complexity, size_t prefix_words) {
  Written w;
  w.words.assign(prefix_words, kPrefixPattern);
  std::vector<T> input(values.begin(), values.end());
  ShrunkArray::Write(input.data(), input.size(), complexity, w.header, &w.words);
  return w;
}

// Index of the first element that reads back wrong through the reader, or -1.
int64_t FirstReaderMismatch(const Written& w, const std::vector<uint64_t>& values) {
  // An exact copy, so that the address sanitizer sees a read of any word the writer did not
  // produce.
  std::unique_ptr<uint64_t[]> exact(new uint64_t[w.words.size()]);
  std::copy(w.words.begin(), w.words.end(), exact.get());
  std::unique_ptr<ShrunkArray::Reader> reader(ShrunkArray::Reader::New());
  reader->Bind(exact.get(), w.header);
  for (size_t i = 0; i < values.size(); ++i) {
    if (reader->SharedGet(i) != values[i]) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t FirstMismatch(const std::vector<uint64_t>& got, const std::vector<uint64_t>& want) {
  if (got.size() != want.size()) return 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i]) return static_cast<int64_t>(i);
  }
  return -1;
}

bool FitsIn32(const std::vector<uint64_t>& values) {
  return std::all_of(values.begin(), values.end(), [](uint64_t v) { return v <= UINT32_MAX; });
}

// Writes at every complexity, from 64-bit and (when they fit) 32-bit input, to an empty and to a
// non-empty vector; every write must read back through the reader and the layout decoder, and the
// 32-bit writer must give the 64-bit writer's words.
void ExpectRoundTrips(const std::vector<uint64_t>& values) {
  for (int complexity = 1; complexity <= 3; ++complexity) {
    for (size_t prefix : {size_t{0}, size_t{3}}) {
      CAPTURE(complexity);
      CAPTURE(prefix);
      const Written w = WriteValues<uint64_t>(values, complexity, prefix);
      for (size_t i = 0; i < prefix; ++i) EXPECT_EQ(w.words[i], kPrefixPattern);
      EXPECT_EQ(FirstReaderMismatch(w, values), -1);
      EXPECT_EQ(FirstMismatch(DecodeByLayout(w.words, prefix, w.header, values.size()), values),
                -1);
      if (FitsIn32(values)) {
        const Written w32 = WriteValues<uint32_t>(values, complexity, prefix);
        EXPECT_EQ(w32.header[0], w.header[0]);
        EXPECT_EQ(w32.header[1], w.header[1]);
        EXPECT(w32.words == w.words);
      }
    }
  }
}

// Small values (0..31), most of them repeated, and a quarter of distinct 64-bit values: lexicon
// profiles at complexity 3 once there are enough of them.
std::vector<uint64_t> MostlySmall(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = rng() % 4 == 0 ? rng() | (uint64_t{1} << 63) : rng() % 32;
  }
  return v;
}

// Distinct small values (their index) and a distinct 64-bit value every 97 positions: neither a
// plain array nor one lexicon of all values is cheap, so the profile mode wins at complexity 2
// and 3.
std::vector<uint64_t> SmallWithFewWide(size_t n) {
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 97 == 5 ? (uint64_t{1} << 63) + i : i;
  return v;
}

// The defined symbols of the JDK's JVM library: sorted starts, and the sizes in that order.
void JvmSymbolColumns(std::vector<uint64_t>* starts, std::vector<uint64_t>* sizes) {
  const std::string command =
      std::string("nm -S --defined-only ") + testing::TestJvmLibraryPath() + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  REQUIRE(pipe != nullptr);
  std::vector<std::pair<uint64_t, uint64_t>> symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    unsigned long long start = 0, size = 0;
    char type = 0;
    if (std::sscanf(line, "%llx %llx %c", &start, &size, &type) == 3) {
      symbols.emplace_back(start, size);
    }
  }
  pclose(pipe);
  std::sort(symbols.begin(), symbols.end());
  for (const auto& [start, size] : symbols) {
    starts->push_back(start);
    sizes->push_back(size);
  }
}

TEST_CASE("ShrunkArray round-trips a table of inputs at every complexity") {
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one", {0x123456789}},
      {"all zeros", std::vector<uint64_t>(300, 0)},
      {"one repeated value", std::vector<uint64_t>(300, 0xBEEF)},
      {"width 64", {~uint64_t{0}, uint64_t{1} << 63, 1, ~uint64_t{0} - 1, 0, uint64_t{1} << 63}},
      {"equal counts", {9, 4, 9, 4, 7, 7, 2, 2, 9, 4, 7, 2}},
  };
  for (size_t n : {1, 20, 64, 80, 96, 127, 128, 228, 1000}) {
    cases.push_back({"mostly small", MostlySmall(n, n)});
    cases.push_back({"small with few wide", SmallWithFewWide(n)});
  }
  // Last lexicons of every size modulo 4, beside values frequent enough for lexicon profiles.
  for (int extra = 0; extra < 4; ++extra) {
    std::vector<uint64_t> v;
    for (int r = 0; r < 300; ++r) v.push_back(1000 + r % 3);
    for (int d = 0; d < 41 + extra; ++d) v.push_back((uint64_t{1} << 40) + 977 * d);
    for (int d = 0; d < 41 + extra; ++d) v.push_back((uint64_t{1} << 40) + 977 * d);
    for (int d = 0; d < 30; ++d) v.push_back(d);
    // The three frequent values take lexicon profiles; the 41 + extra pairs the last lexicon.
    const Header h = ParseHeader(WriteValues<uint64_t>(v, 3, 0).header);
    EXPECT(h.profile_mode);
    EXPECT_NE(h.lex[0], 0);
    EXPECT_NE(h.sub[0], 0);
    cases.push_back({"last lexicon size mod 4", v});
  }
  std::vector<uint64_t> starts, sizes;
  JvmSymbolColumns(&starts, &sizes);
  REQUIRE_GT(starts.size(), 10000u);
  cases.push_back({"JVM symbol starts", starts});
  cases.push_back({"JVM symbol sizes", sizes});

  for (const Case& c : cases) {
    CAPTURE(c.name);
    CAPTURE(c.values.size());
    ExpectRoundTrips(c.values);
  }
}

TEST_CASE("ShrunkArray profile areas of n = 20, 80 and 228 are padded and cut as the layout says") {
  // n, padded count, and whether the last block ends after its midpoint word (distance 0).
  struct Case {
    uint64_t n;
    uint64_t padded;
    bool ends_at_midpoint;
  };
  const Case cases[] = {{20, 64, true}, {80, 96, false}, {228, 228, false}};
  for (const Case& c : cases) {
    CAPTURE(c.n);
    REQUIRE_EQ(PaddedCount(c.n), c.padded);
    const std::vector<uint64_t> values = SmallWithFewWide(c.n);
    for (int complexity = 2; complexity <= 3; ++complexity) {
      CAPTURE(complexity);
      const Written w = WriteValues<uint64_t>(values, complexity, 1);
      const Header h = ParseHeader(w.header);
      REQUIRE(h.profile_mode);
      EXPECT_EQ(FirstMismatch(DecodeByLayout(w.words, 1, w.header, c.n), values), -1);
      EXPECT_EQ(FirstReaderMismatch(w, values), -1);
      if (c.ends_at_midpoint) {
        EXPECT_EQ(w.words[h.offset_base / 64 + 5 * (c.n / 128) + 2] & 0x1fff, 0u);
      }
    }
  }
}

TEST_CASE("ShrunkArray writes the hand-computed words of small inputs") {
  constexpr uint64_t kA = 0x8000000005;  // width 40
  constexpr uint64_t kB = 0x800000003;   // width 36
  // Four distinct 64-bit values among 60 zeros.
  std::vector<uint64_t> zeros_and_wide(64, 0);
  zeros_and_wide[3] = 0x8000000000000001;
  zeros_and_wide[40] = 0x8000000000000002;
  zeros_and_wide[41] = ~uint64_t{0};
  zeros_and_wide[63] = 0x9000000000000000;
  // One value 100 times, then 1..28 once each: the singletons go to three direct profiles of
  // widths 3, 4, 5 and the value to a last lexicon of index width 0.
  std::vector<uint64_t> frequent_and_small(100, kA);
  // kA 60 times, kB 40 times, then 1..28: kA takes lexicon profile 0 (index width 0), 1..15 and
  // 16..28 direct profiles of widths 4 and 5, kB the last lexicon.
  std::vector<uint64_t> two_frequent_and_small(60, kA);
  two_frequent_and_small.resize(100, kB);
  for (uint64_t v = 1; v <= 28; ++v) {
    frequent_and_small.push_back(v);
    two_frequent_and_small.push_back(v);
  }
  // kA 100 times, then 4..7 and 16..31 once each: every widest direct width from 40 down to 5
  // costs the same, and the widest (40) is kept. 120 positions: the last profile word is partial.
  std::vector<uint64_t> frequent_and_two_widths(100, kA);
  for (uint64_t v = 4; v <= 7; ++v) frequent_and_two_widths.push_back(v);
  for (uint64_t v = 16; v <= 31; ++v) frequent_and_two_widths.push_back(v);
  // kA 50 times, kB 10 times, kC 5 times, then 32..63 once each: kA and kB take lexicon profiles
  // 0 and 1, whose widths are those of their own entries (40, then 20 although kA is wider),
  // 32..63 a direct profile of width 6, kC the last lexicon.
  constexpr uint64_t kC = 0x20000001;  // width 30
  std::vector<uint64_t> three_frequent_and_wide(50, kA);
  three_frequent_and_wide.resize(60, 0x80003);  // width 20
  three_frequent_and_wide.resize(65, kC);
  for (uint64_t v = 32; v <= 63; ++v) three_frequent_and_wide.push_back(v);
  const uint64_t kAllThree = ~uint64_t{0};
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    std::vector<int> complexities;
    size_t prefix;
    uint64_t header[2];
    std::vector<uint64_t> appended;
  };
  const Case cases[] = {
      // Plain: 2 bits each.
      {"plain", {1, 2, 3}, {1}, 0, {2, 0}, {0x39}},
      {"plain after a word", {1, 2, 3}, {1}, 1, {2 | 64 << 13, 0}, {0x39}},
      // One last-lexicon entry of 3 bits; the positions take no bits.
      {"repeated value",
       {5, 5, 5},
       {2, 3},
       0,
       {2 << 7 | 3 << 13, 3ull << 42 | 2ull << 49 | 2ull << 55},
       {5}},
      // Profile mode, widths 0, 64, 64, 64: profiles of positions 3, 40, 41, 63 are 1, a midpoint
      // word with distance 0, then the four payloads.
      {"profiles without lexicons",
       zeros_and_wide,
       {2, 3},
       0,
       {64, 0x8000000400100000},
       {0x40, 0x4000000000050000, 256 << 13, zeros_and_wide[3], zeros_and_wide[40],
        zeros_and_wide[41], zeros_and_wide[63]}},
      {"profiles without lexicons after a word",
       zeros_and_wide,
       {2, 3},
       1,
       {64 | 64 << 13, 0x8000000400100000},
       {0x40, 0x4000000000050000, 320 << 13, zeros_and_wide[3], zeros_and_wide[40],
        zeros_and_wide[41], zeros_and_wide[63]}},
      // 24 padding bits and the 40-bit entry; profile blocks (positions 0-99 profile 3, then 0, 1,
      // 2); a midpoint word for payload bit 384 with distance 0; 118 payload bits.
      {"direct profiles beside a last lexicon",
       frequent_and_small,
       {3},
       0,
       {39 << 7 | 64 << 13, 0x93cea00050010003},
       {kA << 24, kAllThree, kAllThree, 384 << 13, kAllThree, 0xaaaaaa95554000ff,
        0x461fdb97531f58d1, 0x39bd6717b56939}},
      // 52 padding bits, kB (36 bits), kA (40 bits); profiles 0 (positions 0-59), 3 (60-99),
      // 1, 2; the midpoint for payload bit 448; 125 payload bits.
      {"lexicon profile, direct profiles and a last lexicon",
       two_frequent_and_small,
       {3},
       0,
       {35 << 7 | 128 << 13, 0x91c6900050011400},
       {0x30000000000000, 0x8000000005800000, 0, 0xff00000000000000, 448 << 13, kAllThree,
        0xaaaaaa95555555ff, 0x0fedcba987654321, 0x1cdeb38bdab49ca3}},
      // 24 padding bits and kA; profiles of 0-95 all 3; the midpoint for payload bit 368; a
      // partial profile word of 48 bits (3, then 0 for 4..7, 1 for 16..31) that the 92 payload
      // bits follow at once.
      {"equal costs keep the wider direct profile",
       frequent_and_two_widths,
       {3},
       0,
       {39 << 7 | 64 << 13, 0x93cea00280014003},
       {kA << 24, kAllThree, kAllThree, 368 << 13, kAllThree, 0x0fac5555555500ff,
        0xbcdeb38bdab49ca3, 0xffb}},
      // 38 padding bits, kC, 0x80003, kA; profiles 0 (0-49), 1 (50-59), 3 (60-64), 2; the
      // midpoint for payload bit 386 with distance 186; a 2-bit partial profile word, then the
      // 192 payload bits.
      {"two lexicon profiles, each as wide as its own entries",
       three_frequent_and_wide,
       {3},
       0,
       {29 << 7 | 128 << 13, 0x8eba780062801400},
       {0x4000000000, 0x8000000005800038, 0, 0xff55555000000000, 386 << 13 | 186,
        0xaaaaaaaaaaaaaaab, 0xa9a279a59238a182, 0xd33cb1c2fbadb2ba, 0xffbdf3beb9e37db5, 0x3}},
  };
  for (const Case& c : cases) {
    for (int complexity : c.complexities) {
      CAPTURE(c.name);
      CAPTURE(complexity);
      const Written w = WriteValues<uint64_t>(c.values, complexity, c.prefix);
      EXPECT_EQ(w.header[0], c.header[0]);
      EXPECT_EQ(w.header[1], c.header[1]);
      const std::vector<uint64_t> appended(w.words.begin() + c.prefix, w.words.end());
      EXPECT(appended == c.appended);
      EXPECT_EQ(
          FirstMismatch(DecodeByLayout(w.words, c.prefix, w.header, c.values.size()), c.values),
          -1);
    }
  }
}

TEST_CASE("ShrunkArray of no values writes the header {0, 0}, appends nothing and reads 0") {
  for (int complexity = 1; complexity <= 3; ++complexity) {
    for (size_t prefix : {size_t{0}, size_t{2}}) {
      CAPTURE(complexity);
      CAPTURE(prefix);
      uint64_t header[2] = {7, 7};
      std::vector<uint64_t> out(prefix, kPrefixPattern);
      ShrunkArray::Write(static_cast<const uint64_t*>(nullptr), 0, complexity, header, &out);
      EXPECT_EQ(header[0], 0u);
      EXPECT_EQ(header[1], 0u);
      EXPECT_EQ(out.size(), prefix);
      header[0] = header[1] = 7;
      ShrunkArray::Write(static_cast<const uint32_t*>(nullptr), 0, complexity, header, &out);
      EXPECT_EQ(header[0], 0u);
      EXPECT_EQ(header[1], 0u);
      EXPECT_EQ(out.size(), prefix);
    }
  }
  // Bound to no data at all: the read must not touch it.
  const uint64_t header[2] = {0, 0};
  std::unique_ptr<ShrunkArray::Reader> reader(ShrunkArray::Reader::New());
  reader->Bind(nullptr, header);
  EXPECT_EQ(reader->SharedGet(0), 0u);
}

TEST_CASE("ShrunkArray of zeros stores width 0 and appends nothing at every complexity") {
  const std::vector<uint64_t> zeros(1000, 0);
  for (int complexity = 1; complexity <= 3; ++complexity) {
    CAPTURE(complexity);
    const Written w = WriteValues<uint64_t>(zeros, complexity, 2);
    EXPECT_EQ(w.header[0], uint64_t{128} << 13);
    EXPECT_EQ(w.header[1], 0u);
    EXPECT_EQ(w.words.size(), 2u);
    EXPECT_EQ(FirstReaderMismatch(w, zeros), -1);
  }
}

TEST_CASE("ShrunkArray::Write with complexity 0 or 4 ends the process (forked child)") {
  const struct {
    int complexity;
    const char* text;
  } cases[] = {{0, "Check failed: complexity_ >= 1"}, {4, "Check failed: complexity_ <= 3"}};
  for (const auto& c : cases) {
    CAPTURE(c.complexity);
    const testing::ChildResult r = testing::RunInChild([&] {
      const uint64_t values[] = {1, 2, 3};
      uint64_t header[2];
      std::vector<uint64_t> out;
      ShrunkArray::Write(values, 3, c.complexity, header, &out);
    });
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.text), std::string::npos);
  }
}

TEST_CASE("ShrunkArray lexicon indexes follow the count, equal counts by the smaller value") {
  // Eight values 100 times each (in an order that is neither ascending nor descending) and one
  // value 150 times: lexicon profiles hold them, the wide singletons go to the last lexicon.
  const uint64_t kEqual[] = {900007, 900001, 900005, 900003, 900002, 900008, 900006, 900004};
  constexpr uint64_t kMostFrequent = 900009;
  std::vector<uint64_t> values;
  for (int r = 0; r < 100; ++r) values.insert(values.end(), std::begin(kEqual), std::end(kEqual));
  values.insert(values.end(), 150, kMostFrequent);
  std::mt19937_64 rng(7);
  for (int d = 0; d < 200; ++d) values.push_back((uint64_t{1} << 39) | (rng() >> 25));
  std::shuffle(values.begin(), values.end(), rng);

  const Written w = WriteValues<uint64_t>(values, 3, 0);
  const Header h = ParseHeader(w.header);
  REQUIRE(h.profile_mode);
  // Ranks in lexicon order: profile 0's entries, then profile 1's, ...
  std::vector<uint64_t> by_rank;
  uint64_t top = h.offset_base;
  for (int p = 0; p < 3 && h.lex[p] != 0; ++p) {
    for (uint64_t i = 0; i < (uint64_t{1} << h.main[p]); ++i) {
      by_rank.push_back(BitsAt(w.words, top - (i + 1) * static_cast<uint64_t>(h.lex[p]), h.lex[p]));
    }
    top -= static_cast<uint64_t>(h.lex[p]) << h.main[p];
  }
  std::vector<uint64_t> expected = {kMostFrequent};
  for (uint64_t v = 900001; v <= 900008; ++v) expected.push_back(v);
  REQUIRE_GE(by_rank.size(), 2u);
  expected.resize(std::min(expected.size(), by_rank.size()));
  by_rank.resize(expected.size());
  EXPECT(by_rank == expected);
  EXPECT_EQ(FirstReaderMismatch(w, values), -1);
}

int Rounds(int fallback) {
  const char* env = std::getenv("VORNEL_FUZZ_ITERATIONS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : fallback;
}

// Random inputs of random length: uniform 64-bit values, values of one random width, a skewed
// pick from a pool of values, clustered widths, or a pool mixed with singletons; half of them
// within 32 bits.
std::vector<uint64_t> RandomInput(std::mt19937_64& rng) {
  const auto below = [&](uint64_t bound) { return bound == 0 ? 0 : rng() % bound; };
  const auto of_width = [&](int width) {
    if (width == 0) return uint64_t{0};
    const uint64_t top = uint64_t{1} << (width - 1);
    return top | (rng() & (top - 1));
  };
  const size_t n = below(4) == 0 ? below(3000) : below(300);
  const int kind = static_cast<int>(below(5));
  std::vector<uint64_t> pool(1 + below(below(2) == 0 ? 8 : 300));
  for (uint64_t& v : pool) v = of_width(static_cast<int>(below(65)));
  int widths[4];
  for (int& w : widths) w = static_cast<int>(below(65));
  const int fixed_width = static_cast<int>(below(65));
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        v[i] = rng();
        break;
      case 1:
        v[i] = fixed_width == 0 ? 0 : rng() >> (64 - fixed_width);
        break;
      case 2: {
        // Geometric over the pool: rank r with probability about 2^-(r+1).
        const size_t r =
            std::min<size_t>(std::countr_zero(rng() | (uint64_t{1} << 63)), pool.size() - 1);
        v[i] = pool[r];
        break;
      }
      case 3:
        v[i] = of_width(widths[below(4)]);
        break;
      default:
        v[i] = below(3) == 0 ? of_width(static_cast<int>(below(65))) : pool[below(pool.size())];
        break;
    }
  }
  if (below(2) == 0) {
    for (uint64_t& x : v) x &= UINT32_MAX;
  }
  return v;
}

TEST_CASE("ShrunkArray random inputs round-trip and the 32- and 64-bit writers agree") {
  std::mt19937_64 rng(0x5a1c3d);
  const int rounds = Rounds(120);
  for (int round = 0; round < rounds; ++round) {
    const std::vector<uint64_t> values = RandomInput(rng);
    CAPTURE(round);
    CAPTURE(values.size());
    ExpectRoundTrips(values);
    // Each complexity's choice includes the one below it; profile mode may cost a word of padding.
    size_t words[4] = {};
    for (int complexity = 1; complexity <= 3; ++complexity) {
      words[complexity] = WriteValues<uint64_t>(values, complexity, 0).words.size();
    }
    EXPECT_LE(words[2], words[1]);
    EXPECT_LE(words[3], words[2] + 1);
  }
}

TEST_CASE("ShrunkArray takes the profile mode only when it saves more than 63 bits") {
  // 21 small values (0..20) and `wide` distinct values of `width` bits. The first pays exactly
  // its profile area plus 63 bits less than one lexicon of all values; the second one bit more.
  const struct {
    int wide;
    int width;
    bool profile_mode;
  } cases[] = {{3, 48, false}, {1, 40, true}};
  for (const auto& c : cases) {
    CAPTURE(c.wide);
    std::vector<uint64_t> values;
    for (uint64_t v = 0; v <= 20; ++v) values.push_back(v);
    for (int j = 0; j < c.wide; ++j) values.push_back((uint64_t{1} << (c.width - 1)) + j);
    const Written w = WriteValues<uint64_t>(values, 2, 0);
    EXPECT_EQ(ParseHeader(w.header).profile_mode, c.profile_mode);
    EXPECT_EQ(FirstReaderMismatch(w, values), -1);
  }
}

}  // namespace
