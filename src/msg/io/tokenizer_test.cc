/*
 * Checks the scanner and its static value helpers against tables of inputs and expected results.
 * Scanner cases go through TokenizeToText, which runs a Tokenizer over an in-memory stream and
 * flattens tokens, positions and collected messages into one string, so a single comparison covers
 * them all. Each such input is scanned under several chunk sizes and must give the same string. A
 * separate case looks at whitespace tokens and at how far the stream has advanced once the
 * tokenizer is destroyed. The value helpers are called directly, without a stream.
 */
#include "msg/io/tokenizer.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/strings/escaping.h"
#include "core/strings/str_cat.h"
#include "msg/io/array_input_stream.h"
#include "testing/test.h"

namespace msg::io {
namespace {

// Keeps every message as "line:column: message".
class RecordingCollector : public ErrorCollector {
 public:
  // Messages are appended in the order they arrive, so the expected strings also fix the order of
  // reports: for an unclosed block comment, the end-of-file message at 1:4 comes before the note
  // at 0:2 where the comment started.
  void RecordError(int line, int column, std::string_view message) override {
    text += core::StrCat(line, ":", column, ": ", message, "\n");
  }
  // Warnings are dropped and so never show up in an expected string.
  void RecordWarning(int, int, std::string_view) override {}
  std::string text;
};

// The defaults equal the tokenizer's own, so a table row names just the setting it changes.
struct TokenizerSettings {
  bool float_suffix = false;
  bool hash_comments = false;
};

// The enum value is the index, so the names must stay in the order of TokenType, and a new type
// needs a name here.
const char* TokenTypeName(Tokenizer::TokenType type) {
  static const char* const kNames[] = {"start", "end", "id", "int", "float", "str", "sym", "ws"};
  return kNames[type];
}

// Every token as "type text line:column-end" on its own line, then the end token, then the
// messages; `block_size` is the size of the stream's chunks.
std::string TokenizeToText(const std::string& input, int block_size,
                           const TokenizerSettings& settings = {}) {
  // The stream reads the bytes of `input` in place, so `input` must outlive it. A block size of -1
  // gives the whole text as one buffer.
  ArrayInputStream stream(input.data(), static_cast<int>(input.size()), block_size);
  RecordingCollector errors;
  Tokenizer tokenizer(&stream, &errors);
  tokenizer.set_float_suffix_allowed(settings.float_suffix);
  if (settings.hash_comments) tokenizer.set_comment_style(Tokenizer::kHashCommentStyle);
  std::string out;
  auto add = [&out](const Tokenizer::Token& t) {
    // Escaping keeps a token on one output line even if its text holds a newline or control bytes.
    // The end token has empty text, which leaves two spaces after "end" in the expected strings.
    out += core::StrCat(TokenTypeName(t.type), " ", core::CEscape(t.text), " ", t.line, ":",
                        t.column, "-", t.end_column, "\n");
  };
  int count = 0;
  while (tokenizer.Next()) {
    add(tokenizer.current());
    // Bounds the loop, so a scanner that stops advancing fails the test instead of hanging it.
    REQUIRE_LT(++count, 1000);
  }
  add(tokenizer.current());
  // Later calls stay at the end.
  REQUIRE_FALSE(tokenizer.Next());
  REQUIRE_EQ(tokenizer.current().type, Tokenizer::kTokenEnd);
  // Messages follow all tokens whatever the moment they were reported, so their place in the text
  // says nothing about which token was current.
  return out + errors.text;
}

// Columns count a tab as a jump to the next multiple of 8: in "abc\t\tx" the tabs move from 3 to 8
// and on to 16, where x starts. Adjacent control characters give one message for the run, as with
// the two bytes after "a".
TEST_CASE("Tokenizer: tokens, positions and messages, from one buffer and from 1-byte chunks") {
  const struct {
    const char* input;
    const char* expected;
    TokenizerSettings settings = {};
  } cases[] = {
      {"", "end  0:0-0\n"},
      {"foo.5",
       "id foo 0:0-3\nfloat .5 0:3-5\nend  0:5-5\n"
       "0:3: Need space between identifier and decimal point.\n"},
      {"foo .5", "id foo 0:0-3\nfloat .5 0:4-6\nend  0:6-6\n"},
      {"\"abc", "str \\\"abc 0:0-4\nend  0:4-4\n0:4: Unexpected end of string.\n"},
      {"0x", "int 0x 0:0-2\nend  0:2-2\n0:2: \"0x\" must be followed by hex digits.\n"},
      {"08", "int 08 0:0-2\nend  0:2-2\n0:1: Numbers starting with leading zero must be in octal.\n"},
      {"1e", "float 1e 0:0-2\nend  0:2-2\n0:2: \"e\" must be followed by exponent.\n"},
      {"1.2.3",
       "float 1.2 0:0-3\nfloat .3 0:3-5\nend  0:5-5\n"
       "0:3: Already saw decimal point or exponent; can't have another one.\n"},
      {"0x1.5", "int 0x1 0:0-3\nfloat .5 0:3-5\nend  0:5-5\n0:3: Hex and octal numbers must be integers.\n"},
      {"12abc",
       "int 12 0:0-2\nid abc 0:2-5\nend  0:5-5\n0:2: Need space between number and identifier.\n"},
      {"1.5f", "float 1.5f 0:0-4\nend  0:4-4\n", {.float_suffix = true}},
      {"1.5f",
       "float 1.5 0:0-3\nid f 0:3-4\nend  0:4-4\n0:3: Need space between number and identifier.\n"},
      {"abc\t\tx\n\ty", "id abc 0:0-3\nid x 0:16-17\nid y 1:8-9\nend  1:9-9\n"},
      {"/* a /* b */ x",
       "id x 0:13-14\nend  0:14-14\n"
       "0:6: \"/*\" inside block comment.  Block comments cannot be nested.\n"},
      {"/* a /*/ b",
       "id b 0:9-10\nend  0:10-10\n"
       "0:6: \"/*\" inside block comment.  Block comments cannot be nested.\n"},
      {"/* a\n   */ b\n/* c\n * d\n */e", "id b 1:6-7\nid e 4:3-4\nend  4:4-4\n"},
      {"x /* abc\n def",
       "id x 0:0-1\nend  1:4-4\n1:4: End-of-file inside block comment.\n0:2:   Comment started here.\n"},
      {"a\x01\x02" "b\t\x1f",
       "id a 0:0-1\nid b 0:3-4\nend  0:9-9\n"
       "0:1: Invalid control characters encountered in text.\n"
       "0:8: Invalid control characters encountered in text.\n"},
      {"\xE9x", "sym \\351 0:0-1\nid x 0:1-2\nend  0:2-2\n0:0: Interpreting non ascii codepoint 233.\n"},
      {"a\n  b // c\n/ d", "id a 0:0-1\nid b 1:2-3\nsym / 2:0-1\nid d 2:2-3\nend  2:3-3\n"},
      {"# c\n/ x // y", "sym / 1:0-1\nid x 1:2-3\nsym / 1:4-5\nsym / 1:5-6\nid y 1:7-8\nend  1:8-8\n",
       {.hash_comments = true}},
      {"'a\nb'",
       "str \\'a 0:0-2\nid b 1:0-1\nstr \\' 1:1-2\nend  1:2-2\n"
       "0:2: Multiline strings are not allowed. Did you miss a \"?.\n"
       "1:2: Unexpected end of string.\n"},
      {"\"\\x\\u12\\U002\\q\" '\\'\\101\\xAg\\u00e9\\U0010ffff'",
       "str \\\"\\\\x\\\\u12\\\\U002\\\\q\\\" 0:0-15\n"
       "str \\'\\\\\\'\\\\101\\\\xAg\\\\u00e9\\\\U0010ffff\\' 0:16-44\nend  0:44-44\n"
       "0:3: Expected hex digits for escape sequence.\n"
       "0:7: Expected four hex digits for \\u escape sequence.\n"
       "0:11: Expected eight hex digits up to 10ffff for \\U escape sequence\n"
       "0:13: Invalid escape sequence in string literal.\n"},
      {"a{b:-1}; .", "id a 0:0-1\nsym { 0:1-2\nid b 0:2-3\nsym : 0:3-4\nsym - 0:4-5\nint 1 0:5-6\n"
                     "sym } 0:6-7\nsym ; 0:7-8\nsym . 0:9-10\nend  0:10-10\n"},
  };
  for (const auto& c : cases) {
    // Built from a C string, so a case cannot contain a NUL byte: the text would end there.
    const std::string input = c.input;
    CAPTURE(input);
    EXPECT_EQ(TokenizeToText(input, -1, c.settings), c.expected);
    EXPECT_EQ(TokenizeToText(input, 1, c.settings), c.expected);
    // Chunks of 3 bytes put buffer ends inside some tokens and between others, a mix that neither
    // a single buffer nor 1-byte chunks produce.
    EXPECT_EQ(TokenizeToText(input, 3, c.settings), c.expected);
  }
}

TEST_CASE("Tokenizer: whitespace tokens on request, and unread bytes go back to the stream") {
  const std::string input = "a  b\n c";
  ArrayInputStream stream(input.data(), static_cast<int>(input.size()));
  RecordingCollector errors;
  {
    Tokenizer tokenizer(&stream, &errors);
    tokenizer.set_report_whitespace(true);
    std::vector<std::string> texts;
    while (tokenizer.Next()) texts.push_back(tokenizer.current().text);
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "  ", "b", "\n ", "c"}));
  }
  // A fresh stream is needed because the first one has been read to its end.
  ArrayInputStream partly(input.data(), static_cast<int>(input.size()));
  {
    // The inner scope matters: the destructor returns the unread bytes, so ByteCount is meaningful
    // after the closing brace. In "a  b\n c" the b is byte 3, which leaves 4 bytes consumed.
    Tokenizer tokenizer(&partly, &errors);
    REQUIRE(tokenizer.Next());
    EXPECT_EQ(tokenizer.previous().type, Tokenizer::kTokenStart);
    REQUIRE(tokenizer.Next());
    // Whitespace is not reported here, so the two spaces between the tokens never become the
    // previous token.
    EXPECT_EQ(tokenizer.previous().text, "a");
    EXPECT_EQ(tokenizer.current().text, "b");
  }
  // The scanner stopped at the newline after "b".
  EXPECT_EQ(partly.ByteCount(), 4);
  EXPECT_EQ(errors.text, "");
}

// The integer rows sit on both sides of each limit: 2^64-1 passes and 2^64 fails in decimal,
// hexadecimal and octal, and 2147483648 fails against a maximum one lower.
TEST_CASE("Tokenizer: integer, float and string values") {
  const struct {
    const char* text;
    uint64_t max_value;
    bool ok;
    uint64_t value;
  } integers[] = {
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"99999999999999999999", UINT64_MAX, false, 0},
      {"0xffffffffffffffff", UINT64_MAX, true, UINT64_MAX},
      {"0x10000000000000000", UINT64_MAX, false, 0},
      {"01777777777777777777777", UINT64_MAX, true, UINT64_MAX},
      {"02000000000000000000000", UINT64_MAX, false, 0},
      {"0x1G", UINT64_MAX, false, 0},
      {"09", UINT64_MAX, false, 0},
      {"0", 0, true, 0},
      {"000", 0, true, 0},
      {"017", 100, true, 15},
      {"0X1f", 100, true, 31},
      {"2147483648", 2147483647, false, 0},
      {"2147483647", 2147483647, true, 2147483647},
  };
  for (const auto& c : integers) {
    const std::string text = c.text;
    CAPTURE(text);
    // A marker that no row expects as its value, used to show that a failed parse leaves the
    // output alone.
    uint64_t value = 12345;
    EXPECT_EQ(Tokenizer::ParseInteger(text, c.max_value, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345);
  }

  EXPECT_EQ(Tokenizer::ParseFloat("1e"), 1.0);
  // The suffix, the sign and the exponent letter without digits all count for nothing, leaving
  // 1.5. The values in these four checks are exact in binary, so comparing with == is sound.
  EXPECT_EQ(Tokenizer::ParseFloat("1.5e-f"), 1.5);
  EXPECT_EQ(Tokenizer::ParseFloat("2.5F"), 2.5);
  EXPECT_EQ(Tokenizer::ParseFloat(".25e+2"), 25.0);

  // Surrogate escapes join when a low one follows a high one: d83d and de00 give 0x10000 + (0x3d
  // << 10) + 0x200 = 0x1F600. A high one alone is encoded as three bytes by itself. Octal takes at
  // most three digits, so \1012 is "A" then "2", and \777 (511) keeps its low byte 0xFF. Expected
  // values that contain a NUL need the explicit length.
  const struct {
    const char* text;
    std::string expected;
  } strings[] = {
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"'\\U00110000'", "\\U00110000"},
      {"\"a\\", "a\\"},
      {"\"\\ud83d\\u0041\"", "\xED\xA0\xBD" "A"},
      {"'\\u00e9\\U0001F600\\u12'", "\xC3\xA9\xF0\x9F\x98\x80u12"},
      {"\"\\101\\1012\\777\\0\"", std::string("AA2\xFF\0", 5)},
      {"'\\x41\\x4142\\x\\X7'", std::string("AA42\0\x07", 6)},
      {"\"\\a\\b\\f\\n\\r\\t\\v\\\\\\?\\'\\\"\\q\"", "\a\b\f\n\r\t\v\\?'\"?"},
      {"'it''s'", "it''s"},
      {"\"", ""},
  };
  for (const auto& c : strings) {
    const std::string text = c.text;
    CAPTURE(text);
    // Starting from nonempty text shows that the helper appends and does not overwrite.
    std::string out = "<";
    Tokenizer::ParseStringAppend(text, &out);
    EXPECT_EQ(out, "<" + c.expected);
  }

  for (const char* yes : {"_a1", "a", "A_b_C9", "_"}) EXPECT(Tokenizer::IsIdentifier(yes));
  // The byte 0xE9 is a letter in Latin-1 but does not count as one here.
  for (const char* no : {"", "1a", "a-b", "a b", "\xE9"}) EXPECT_FALSE(Tokenizer::IsIdentifier(no));
}

}  // namespace
}  // namespace msg::io
