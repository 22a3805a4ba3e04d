/*
 * Checks C escaping, unescaping and Base64 decoding against tables of literal inputs and expected
 * bytes. Each table pins down edges that are easy to break: digit counts, overflow, padding, exact
 * error text and a source that aliases its destination. Destinations that start with stale text
 * show that results replace old contents instead of being appended. A final escape test runs every
 * byte value through both escapers and back, tying the two directions together.
 */
#include "core/strings/escaping.h"

#include <string>

#include "testing/test.h"

namespace core {
namespace {

using namespace std::string_literals;

TEST_CASE("CEscape uses two-character escapes and three octal digits") {
  struct Case {
    // The s suffix in the rows keeps embedded NULs, since building a std::string from a plain
    // literal stops at the first one. The first literal is split before A because \x00A would be
    // read as a single hex escape.
    std::string in, out;
  } cases[] = {
      {"\x00"s "A\xFF", "\\000A\\377"},
      {"\"", "\\\""},
      {"'\\", "\\'\\\\"},
      {"\t\n\r", "\\t\\n\\r"},
      {"\x01\x7F\x80", "\\001\\177\\200"},
      {"plain text? yes", "plain text? yes"},
      {"", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.out);
    EXPECT_EQ(CEscape(c.in), c.out);
  }
}

// The rule looks only at the byte just before: in \xFF a \n 1 the a becomes \x61, but \n has its
// own two-character escape, so the 1 after it stays plain.
TEST_CASE("CHexEscape escapes a hex digit only directly after a \\x escape") {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x01" "1", "\\x01\\x31"},
      {"\x01g", "\\x01g"},
      {"\xFF" "a\n1", "\\xff\\x61\\n1"},
      {"\x7F" "\x80", "\\x7f\\x80"},
      {"ab\"c", "ab\\\"c"},
      {"1\x01", "1\\x01"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.out);
    EXPECT_EQ(CHexEscape(c.in), c.out);
  }
}

// Octal takes at most three digits, so \1234 is \123 (64 + 16 + 3 = 83, 'S') followed by a plain
// 4. Hex takes every digit that follows, with leading zeros free.
TEST_CASE("CUnescape decodes every escape form") {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\\x41", "A"},
      {"\\x0041", "A"},
      {"\\X4a\\x4A", "JJ"},
      {"\\x00000000000000000000ff", "\xFF"},
      {"\\101\\0\\1234", "A"s "\0"s "S4"},
      {"\\377", "\xFF"},
      {"\\a\\b\\f\\n\\r\\t\\v\\\\\\?\\'\\\"", "\a\b\f\n\r\t\v\\?'\""},
      {"\\u00e9", "\xC3\xA9"},
      {"\\u0000", "\0"s},
      {"\\u20AC", "\xE2\x82\xAC"},
      {"\\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"\\U0001F600", "\xF0\x9F\x98\x80"},
      {"no escapes", "no escapes"},
      {"", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.in);
    std::string out = "stale contents";
    // Success must leave the error string alone, so a sentinel is used instead of an empty string.
    std::string error = "untouched";
    REQUIRE(CUnescape(c.in, &out, &error));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(error, "untouched");
  }
}

// A \x escape accumulated into a fixed-width integer would wrap: \x100000041 would become 'A'.
// The value is judged on all its digits.
TEST_CASE("CUnescape reports the first error with its exact text") {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"\\x100", "Value of \\x100 exceeds 0xff"},
      {"\\x100000041", "Value of \\x100000041 exceeds 0xff"},
      {"ab\\X1ff", "Value of \\X1ff exceeds 0xff"},
      {"\\x0000100", "Value of \\x0000100 exceeds 0xff"},
      {"\\400", "Value of \\400 exceeds 0xff"},
      {"\\777", "Value of \\777 exceeds 0xff"},
      {"\\8", "Unknown escape sequence: \\8"},
      {"\\q", "Unknown escape sequence: \\q"},
      {"abc\\", "String cannot end with \\"},
      {"\\x", "String cannot end with \\x"},
      {"\\xg", "\\x cannot be followed by a non-hex digit"},
      {"\\u12", "\\u must be followed by 4 hex digits: \\u"},
      {"\\u12g4", "\\u must be followed by 4 hex digits: \\u12"},
      {"\\U1234567", "\\U must be followed by 8 hex digits: \\U"},
      {"\\U0000z000", "\\U must be followed by 8 hex digits: \\U0000"},
      {"\\uD800", "invalid surrogate character (0xD800-DFFF): \\uD800"},
      {"\\udfff", "invalid surrogate character (0xD800-DFFF): \\udfff"},
      {"\\U0000D800", "invalid surrogate character (0xD800-DFFF): \\U0000D800"},
      {"\\U00110000", "Value of \\U00110000 exceeds Unicode limit (0x10FFFF)"},
      {"\\UFFFFFFFF", "Value of \\UFFFFFF exceeds Unicode limit (0x10FFFF)"},
      {"\\x41\\q\\400", "Unknown escape sequence: \\q"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.in);
    // Not compared after the call, because the contents of the destination are unspecified on
    // failure.
    std::string out;
    std::string error;
    EXPECT_FALSE(CUnescape(c.in, &out, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(CUnescape(c.in, &out));  // no error string to fill
  }
}

TEST_CASE("CUnescape works in place over its own destination") {
  std::string s = "prefix\\x41\\u00e9\\101-";
  REQUIRE(CUnescape(s, &s));
  EXPECT_EQ(s, "prefixA\xC3\xA9" "A-");
  std::string t = "\\t";
  REQUIRE(CUnescape(string_view(t).substr(0, 2), &t));
  EXPECT_EQ(t, "\t");
}

TEST_CASE("CUnescape reads a source that views any part of its destination") {
  // The source is length characters of dest from offset; npos runs to the end. Text outside the
  // view must vanish from the result: viewing \n inside [\n]tail leaves a lone newline.
  struct Case {
    const char* dest;
    size_t offset;
    size_t length;
    const char* expected;
  };
  const Case cases[] = {
      {"ab\\x41\\x42", 2, string_view::npos, "AB"},
      {"..\\101\\102\\103", 2, string_view::npos, "ABC"},
      {"[\\n]tail", 1, 2, "\n"},
      {"\\t\\u00e9z", 2, 7, "\xC3\xA9z"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.dest);
    std::string dest = c.dest;
    std::string error;
    EXPECT(CUnescape(string_view(dest).substr(c.offset, c.length), &dest, &error));
    EXPECT_EQ(dest, c.expected);
    EXPECT_EQ(error, "");
  }
}

TEST_CASE("CUnescape reads back what CEscape and CHexEscape write") {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // These hex digits follow byte 0xFF, so CHexEscape must escape all four in a chain, while
  // CEscape can leave them plain after the three digits of \377.
  all += "0a1f";
  for (const std::string& escaped : {CEscape(all), CHexEscape(all)}) {
    std::string back;
    REQUIRE(CUnescape(escaped, &back));
    EXPECT_EQ(back, all);
  }
}

// Two characters carry 12 bits, one byte plus four spare: QR is 010000 010001, giving 01000001
// ('A') and a dropped 0001. A lone leftover character has only 6 bits and is rejected.
TEST_CASE("Base64Unescape decodes, skips whitespace and checks the padding") {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"QUJD", true, "ABC"},
      {"QUI=", true, "AB"},
      {"QUI", true, "AB"},
      {"QUI.", true, "AB"},
      {"QQ==", true, "A"},
      {"QQ", true, "A"},
      {"QQ=", false, ""},
      {"QUI==", false, ""},
      {"QUJD=", false, ""},
      {"Q", false, ""},
      {"QUJDQ", false, ""},
      {"QU JD", true, "ABC"},
      {" Q\tU\nJ\rD\v\f ", true, "ABC"},
      {"QUI = ", true, "AB"},
      {"QQ= =\n", true, "A"},
      {"QUJD-", false, ""},
      {"QUJD_", false, ""},
      {"QU\0JD"s, false, ""},
      {"QUI=D", false, ""},
      {"", true, ""},
      {"   ", true, ""},
      {"/+/+", true, "\xFF\xEF\xFE"},
      {"SGVsbG8sIHdvcmxkIQ", true, "Hello, world!"},
      {"QR==", true, "A"},  // the unused low bits are ignored
  };
  for (const Case& c : cases) {
    CAPTURE(c.in);
    // Malformed input must clear this, so failing rows expect an empty string and one comparison
    // serves both outcomes.
    std::string out = "stale";
    EXPECT_EQ(Base64Unescape(c.in, &out), c.ok);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace core
