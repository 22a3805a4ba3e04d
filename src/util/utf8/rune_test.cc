/*
 * Checks the rune codec with a table of boundary and malformed encodings, a round trip over the
 * whole rune range, and separate cases for out-of-range runes and for fullrune's length rule.
 */
#include "util/utf8/rune.h"

#include <string>

#include "testing/test.h"

namespace {

struct DecodeCase {
  std::string bytes;  // padded by the caller to 4 bytes
  Rune rune;
  int length;
};

TEST_CASE("chartorune decodes well-formed characters and maps bad input to U+FFFD") {
  const DecodeCase cases[] = {
      {"A", 'A', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xED\xA0\x80", 0xD800, 3},  // surrogates decode as themselves
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xF4\x90\x80\x80", Runeerror, 1},  // above U+10FFFF
      {"\xC0\x80", Runeerror, 1},          // overlong
      {"\xC1\xBF", Runeerror, 1},
      {"\xE0\x80\x80", Runeerror, 1},
      {"\xF0\x80\x80\x80", Runeerror, 1},
      {"\x80", Runeerror, 1},  // stray continuation
      {"\xBF", Runeerror, 1},
      {"\xF8\x88\x80\x80", Runeerror, 1},
      {"\xFF", Runeerror, 1},
      {"\xC2" "A", Runeerror, 1},  // missing continuation
      {"\xE2\x82" "A", Runeerror, 1},
      {"\xF0\x9F\x98" "A", Runeerror, 1},
  };
  for (const DecodeCase& c : cases) {
    std::string padded = c.bytes;
    // The padding keeps reads of up to 4 bytes inside the string. NUL is not a continuation byte,
    // so it cannot complete a truncated character by accident.
    padded.resize(4, '\0');
    // No case expects -1, so a decoder that forgets to write the rune is caught.
    Rune r = -1;
    CAPTURE(c.bytes);
    EXPECT_EQ(chartorune(&r, padded.data()), c.length);
    EXPECT_EQ(r, c.rune);
  }
}

TEST_CASE("runetochar and chartorune round-trip every rune") {
  char buf[UTFmax];
  // The range includes the surrogates 0xD800 to 0xDFFF, which both functions pass through as three
  // bytes.
  for (Rune r = 0; r <= Runemax; ++r) {
    const int n = runetochar(buf, &r);
    const int expected = r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
    Rune back = -1;
    const int m = chartorune(&back, buf);
    // fullrune must accept exactly n bytes and refuse n - 1; for a one-byte rune that means
    // refusing 0.
    if (n != expected || m != n || back != r || !fullrune(buf, n) || fullrune(buf, n - 1)) {
      FAIL_TEST("round trip failed for rune " << r);
    }
  }
}

TEST_CASE("runetochar writes U+FFFD for runes out of range") {
  // These are the first value above Runemax, the largest 32-bit value and a negative one.
  const Rune bad[] = {0x110000, 0x7FFFFFFF, -1};
  for (Rune r : bad) {
    char buf[UTFmax] = {};
    EXPECT_EQ(runetochar(buf, &r), 3);
    EXPECT_EQ(std::string(buf, 3), "\xEF\xBF\xBD");
  }
}

TEST_CASE("fullrune needs as many bytes as the lead byte announces") {
  struct Case {
    char lead;
    int needed;
  };
  // 0x80 and 0xFF start no valid character but still fall into the two-byte and four-byte ranges.
  const Case cases[] = {{'a', 1}, {'\x80', 2}, {'\xC2', 2}, {'\xDF', 2},
                        {'\xE0', 3}, {'\xEF', 3}, {'\xF0', 4}, {'\xFF', 4}};
  for (const Case& c : cases) {
    // One byte is enough even for n = 9, because fullrune looks at the lead byte and never at the
    // rest.
    const char s[1] = {c.lead};
    CAPTURE(static_cast<int>(static_cast<unsigned char>(c.lead)));
    EXPECT_EQ(fullrune(s, 0), 0);
    EXPECT_EQ(fullrune(s, -1), 0);
    EXPECT_EQ(fullrune(s, c.needed - 1), 0);
    EXPECT_EQ(fullrune(s, c.needed), 1);
    EXPECT_EQ(fullrune(s, 9), 1);
  }
}

}  // namespace
