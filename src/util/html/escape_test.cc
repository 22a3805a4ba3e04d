/*
 * Compares both escaping functions with literal outputs. The string cases cover replacement and
 * untouched bytes; the buffer cases cover where the output is cut, the options, the closing zero
 * and the bytes behind the destination.
 */
#include "util/html/escape.h"

#include <cstring>
#include <string>

#include "testing/test.h"

namespace {

TEST_CASE("EscapeStringForPRE replaces the five special characters and keeps whitespace") {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"a\tb\nc \r", "a\tb\nc \r"},
      {"if (a < b && c) { s = \"x\"; }", "if (a &lt; b &amp;&amp; c) { s = &quot;x&quot;; }"},
      {std::string("z\0\x80", 3), std::string("z\0\x80", 3)},
      {"''''", "&#39;&#39;&#39;&#39;"},
  };
  for (const Case& c : cases) {
    // Old content shows that the output is replaced, not appended to.
    std::string out = "previous content";
    webutil::html::EscapeStringForPRE(c.text, &out);
    EXPECT_EQ(out, c.expected);
  }
}

TEST_CASE("EscapeHelper stops while the longest entity still fits and terminates the output") {
  struct Case {
    std::string src;
    size_t dst_len;
    bool spaces;
    bool backslash;
    std::string expected;
  };
  // With two single quotes and 10 bytes, the first entity takes 5 and leaves 5, so the second is
  // dropped. With 16 bytes and backslashes, the quotes take 7 and 6, and the 3 bytes left are too
  // few for the x.
  const Case cases[] = {
      // 10 bytes: characters are taken while more than 6 (7) bytes remain.
      {"abcdefghij", 10, false, false, "abcd"},
      {"abcdefghij", 10, false, true, "abc"},
      {"a&bcdefgh", 10, false, false, "a&amp;"},
      {"''", 10, false, false, "&#39;"},
      {"\"'x", 16, false, true, "\\&quot;\\&#39;"},
      {"a\tb\nc\vd\fe\rf g", 64, true, false, "a b c d e f g"},
      {"a\tb", 64, false, false, "a\tb"},
      {"abc", 1, false, false, ""},
      {"", 10, false, false, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.src);
    CAPTURE(c.dst_len);
    // One byte more than the largest dst_len below, so the byte behind the destination can be
    // checked in each case.
    char dst[65];
    memset(dst, 'X', sizeof(dst));
    const size_t n = EscapeHelper(c.src.data(), c.src.size(), dst, c.dst_len, c.spaces,
                                  c.backslash);
    EXPECT_EQ(std::string(dst, n), c.expected);
    EXPECT_EQ(dst[n], '\0');
    EXPECT_EQ(dst[c.dst_len], 'X');  // nothing written past the destination
  }
  char untouched = 'X';
  EXPECT_EQ(EscapeHelper("abc", 3, &untouched, 0, false, false), 0u);
  EXPECT_EQ(untouched, 'X');
}

}  // namespace
