#include "util/utf8/utf8_range.h"

#include <random>
#include <string>

#include "testing/test.h"
#include "util/utf8/rune.h"

namespace {

// The well-formed prefix by plain decoding: one rune at a time, refusing what the decoder refuses
// and the surrogates it lets through.
size_t ReferenceSpan(const std::string& s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const int left = static_cast<int>(s.size() - pos);
    if (!fullrune(s.data() + pos, left)) break;
    char buf[UTFmax] = {};
    s.copy(buf, UTFmax, pos);
    Rune r;
    const int n = chartorune(&r, buf);
    if (r == Runeerror && n == 1) break;
    if (r >= 0xD800 && r <= 0xDFFF) break;
    pos += n;
  }
  return pos;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST_CASE("utf8_range accepts well-formed text") {
  const std::string euro = "\xE2\x82\xAC";
  const std::string cases[] = {
      "",
      std::string("\0", 1),
      "\x7F",
      "\xC2\x80",
      "\xDF\xBF",
      "\xE0\xA0\x80",
      "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF",
      // Multibyte characters straddling the 16-byte block boundary, at total lengths 15 to 33.
      Repeat('a', 1) + "\xC3\xA9" + Repeat('b', 12),
      Repeat('a', 14) + "\xC3\xA9",
      Repeat('a', 14) + euro,
      "\xC3\xA9" + Repeat('a', 13) + euro,
      "\xC3\xA9" + Repeat('x', 29) + "\xC3\xA9",
      "\xF0\x9F\x98\x80" + Repeat('x', 10) + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80" +
          Repeat('y', 11),
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const std::string& s = cases[i];
    CAPTURE(i);
    EXPECT(utf8_range::IsStructurallyValid(s));
    EXPECT_EQ(utf8_range::SpanStructurallyValid(s), s.size());
  }
}

TEST_CASE("utf8_range rejects ill-formed text, at every position in and around a block") {
  const std::string bad[] = {
      "\xC0\x80", "\xC1\xBF",         "\xE0\x80\x80", "\xED\xA0\x80", "\xED\xBF\xBF",
      "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\x80",
      "\xE2\x82",          // cut off at the end
      "\xF0\x9F\x98",      // cut off at the end
      "\xC2\x41",          // missing continuation
  };
  for (const std::string& b : bad) {
    // Put the bad sequence after `before` bytes of well-formed text and before `after` bytes.
    for (size_t before = 0; before <= 34; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{5}, size_t{17}}) {
        std::string prefix;
        while (prefix.size() < before) prefix += (prefix.size() % 5 == 4) ? "\xC3\xA9" : "a";
        const std::string s = prefix + b + Repeat('z', after);
        CAPTURE(before);
        CAPTURE(after);
        CAPTURE(b);
        EXPECT_FALSE(utf8_range::IsStructurallyValid(s));
        EXPECT_EQ(utf8_range::SpanStructurallyValid(s), prefix.size());
      }
    }
  }
}

TEST_CASE("SpanStructurallyValid stops at the first bad character") {
  EXPECT_EQ(utf8_range::SpanStructurallyValid("abc\xE2\x82"), 3u);
  EXPECT_EQ(utf8_range::SpanStructurallyValid("\x80" "abcdefghijklmnopqrstuvwxyz"), 0u);
  EXPECT_EQ(utf8_range::SpanStructurallyValid(""), 0u);
}

TEST_CASE("utf8_range agrees with plain decoding on random text") {
  std::mt19937 rng(12345);
  const std::string pieces[] = {"a",        "0",        "\xC3\xA9",         "\xE2\x82\xAC",
                                "\xED\x9F\xBF", "\xEE\x80\x80", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                                "\xE0\xA0\x80", "\xF0\x90\x80\x80"};
  const size_t npieces = sizeof(pieces) / sizeof(pieces[0]);
  int invalid = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    std::string s;
    const size_t target = rng() % 80;
    while (s.size() < target) {
      const unsigned roll = rng() % 100;
      if (roll < 2) {
        s += static_cast<char>(rng() & 0xFF);  // any byte, often a bad one
      } else if (roll < 3 && !s.empty()) {
        s.pop_back();  // often cuts a character
      } else {
        s += pieces[rng() % npieces];
      }
    }
    const size_t expected = ReferenceSpan(s);
    if (expected != s.size()) ++invalid;
    if (utf8_range::SpanStructurallyValid(s) != expected ||
        utf8_range::IsStructurallyValid(s) != (expected == s.size())) {
      FAIL_TEST("disagreement on input of " << s.size() << " bytes, reference span " << expected);
    }
  }
  // Both outcomes occur often enough for the comparison to mean something.
  EXPECT_GT(invalid, 20000);
  EXPECT_LT(invalid, 180000);
}

}  // namespace
