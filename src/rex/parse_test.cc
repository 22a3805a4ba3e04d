/*
 * Parses short patterns and compares the resulting tree's printed text, or the code and argument
 * of a failed parse, with expected values. A table drives most of this through one helper; the
 * later cases look at what printed text cannot show, such as node kinds, string lengths, group
 * numbers and names, and the simple field. A tree returned by Parse belongs to the test that asked
 * for it, which reads children and names through it first and calls Decref once at the end.
 */
#include <string>
#include <string_view>
#include <vector>

#include "rex/char_class.h"
#include "rex/internal/test_util.h"
#include "rex/regexp.h"
#include "rex/regexp_status.h"
#include "testing/test.h"

namespace rex {
namespace {

using namespace testing_util;

// With no flags set, the Perl extensions are off: a** is accepted and prints as a*, \d is a bad
// escape, and [^a] also leaves out newline.
constexpr F kPosix = Regexp::kParseNoFlags;
using testing_util::kPerl;
using testing_util::kFold;
// Or-ed onto kPerl in the rows. Pattern bytes then stand for code points up to 0xFF, so the lone
// byte \xE9 parses although it is not valid UTF-8, and \x{100} is a bad escape.
constexpr F kLatin1 = Regexp::kParseLatin1;
// Lets a dot take newline: a.c prints as a.c with this flag and as a[^\n]c without it.
constexpr F kDotNL = Regexp::kParseDotNewline;
// Takes newline out of whatever could match it. It wins over kDotNL, so a dot under both prints as
// [^\n], and a literal newline turns into the empty class, printed as [^\x00-\x{10ffff}].
constexpr F kNeverNL = Regexp::kParseNeverNewline;
constexpr F kClassNL = Regexp::kParseClassNewline;

// One row of the table. A row with three values expects success, since code defaults to kStatusOk;
// a failing row puts "" in printed, which is then not read, and adds the code and argument.
struct Case {
  // Ends at the first zero byte, so a row can name NUL only through an escape such as \0 or \x00.
  const char* pattern;
  F flags;
  const char* printed;  // the tree's text when the parse succeeds
  RegexpStatusCode code = kStatusOk;
  // Stays empty for errors that carry no argument, such as bad UTF-8 or a trailing backslash, and
  // that emptiness is checked too.
  const char* arg = "";  // the error argument when it fails
};

// Runs one row. Success is judged by printed text, which is a normal form and not the source: a|b
// must print as [a-b], and (?:a) as a.
void ExpectParse(const Case& c) {
  const std::string pattern = c.pattern;
  CAPTURE(pattern);
  CAPTURE(static_cast<int>(c.flags));
  RegexpStatus status;
  Regexp* re = Regexp::Parse(c.pattern, c.flags, &status);
  if (c.code == kStatusOk) {
    // If a pattern that should parse is refused, the report then shows the parser's own message.
    CAPTURE(status.Text());
    EXPECT(re != nullptr);
    // EXPECT records a failure and carries on, so a null tree has to be stopped here before
    // ToString is called on it.
    if (re == nullptr) return;
    EXPECT_EQ(re->ToString(), std::string(c.printed));
    re->Decref();
  } else {
    EXPECT(re == nullptr);
    // A pattern that wrongly parsed still hands over a tree, which is released so that the failed
    // check does not also leak.
    if (re != nullptr) re->Decref();
    EXPECT_EQ(status.code(), c.code);
    // Both sides become std::string so that contents are compared, not addresses.
    EXPECT_EQ(std::string(status.error_arg()), std::string(c.arg));
  }
}

// Repeat counts multiply through nesting and may reach 1000: (a{10}){100} gives 1000 and parses,
// (a{10}){101} gives 1010 and fails, and ((a{2}){2}){251} gives 1004 and fails. An open count
// weighs as its minimum, so (a{2,}){500} still passes. Braces that do not form a count are literal
// text, which covers a{,2}, a{01} and the ten-digit a{1000000000}, while the nine-digit
// a{999999999} is a count and too large.
TEST_CASE("Parse builds trees and reports errors with their code and argument") {
  // Factoring rows show shared prefixes pulled out in order. In abc|abd|aef|bcx|bcy the first
  // three share a, the first two of those also share b, and the leftover c and d merge into a
  // class, giving a(?:b[c-d]|ef); the last two become bc[x-y]. Only neighbours merge, so a|bc|d
  // stays as it is. Error arguments quote a part of the pattern: a** reports **, and x[a- reports
  // from the bracket to the end.
  const Case cases[] = {
      // Literals, strings and the empty pattern.
      {"", kPerl, ""},
      {"abc", kPerl, "abc"},
      {"a.c", kPerl, "a[^\\n]c"},
      {"a.c", kPerl | kDotNL, "a.c"},
      {"^a$", kPerl, "(?-m:^)a(?-m:$)"},
      {"^a$", kPosix, "^a$"},
      {"\\Aa\\z", kPerl, "(?-m:^)a\\z"},
      {"\\C", kPerl, "\\C"},
      {"\\Qa.b*\\Ec", kPerl, "a\\.b\\*c"},
      {"\\Qab", kPerl, "ab"},
      {"a.b", kPerl | Regexp::kParseLiteral, "a\\.b"},

      // Repetition.
      {"a*", kPerl, "a*"},
      {"ab*", kPerl, "ab*"},
      {"a*?", kPerl, "a*?"},
      {"a**", kPosix, "a*"},
      {"a+?*", kPosix, "a*"},
      {"a**", kPerl, "", kStatusRepeatOp, "**"},
      {"a*+", kPerl, "", kStatusRepeatOp, "*+"},
      {"a*??", kPerl, "", kStatusRepeatOp, "*??"},
      {"*", kPerl, "", kStatusRepeatArgument, "*"},
      {"(*)", kPerl, "", kStatusRepeatArgument, "*"},
      {"a|*", kPerl, "", kStatusRepeatArgument, "*"},
      {"a{2}", kPerl, "a{2}"},
      {"a{2,}", kPerl, "a{2,}"},
      {"a{2,5}?", kPerl, "a{2,5}?"},
      {"a{2}{3}", kPosix, "(?:a{2}){3}"},
      {"a{2}{3}", kPerl, "", kStatusRepeatOp, "{2}{3}"},
      {"a{2}*", kPerl, "", kStatusRepeatOp, "{2}*"},
      {"{2}", kPerl, "", kStatusRepeatArgument, "{2}"},
      {"a{1000}", kPerl, "a{1000}"},
      {"a{1001}", kPerl, "", kStatusRepeatSize, "{1001}"},
      {"a{2,1}", kPerl, "", kStatusRepeatSize, "{2,1}"},
      {"a{1001,}", kPerl, "", kStatusRepeatSize, "{1001,}"},
      {"(a{10}){100}", kPerl, "(a{10}){100}"},
      {"(a{10}){101}", kPerl, "", kStatusRepeatSize, "{101}"},
      {"((a{2}){2}){251}", kPerl, "", kStatusRepeatSize, "{251}"},
      {"(a{2,}){500}", kPerl, "(a{2,}){500}"},
      {"(a{2,}){501}", kPerl, "", kStatusRepeatSize, "{501}"},
      {"a{1000000000}", kPerl, "a\\{1000000000\\}"},
      {"a{999999999}", kPerl, "", kStatusRepeatSize, "{999999999}"},
      {"a{,2}", kPerl, "a\\{,2\\}"},
      {"a{01}", kPerl, "a\\{01\\}"},
      {"a{0}", kPerl, "a{0}"},
      {"a{2", kPerl, "a\\{2"},
      {"a{", kPerl, "a\\{"},

      // Groups and flag groups.
      {"(a)", kPerl, "(a)"},
      {"(a)(b)", kPerl, "(a)(b)"},
      {"(?:a)", kPerl, "a"},
      {"(a)", kPerl | Regexp::kParseNeverCapture, "a"},
      {"(?P<n>a)", kPerl | Regexp::kParseNeverCapture, "(?P<n>a)"},
      {"(?P<name>a)(?P<name>b)", kPerl, "(?P<name>a)(?P<name>b)"},
      {"(?P<n>a", kPerl, "", kStatusMissingParen, "(?P<n>a"},
      {"(?P<>a)", kPerl, "", kStatusBadNamedCapture, "(?P<>"},
      {"(?P<a-b>x)", kPerl, "", kStatusBadNamedCapture, "(?P<a-b>"},
      {"(?P<a b>x)", kPerl, "", kStatusBadNamedCapture, "(?P<a b>"},
      {"(?P<n", kPerl, "", kStatusBadNamedCapture, "(?P<n"},
      {"x(?P<nx)", kPerl, "", kStatusBadNamedCapture, "(?P<nx)"},
      {"(?P<\xCE\xB1\xCC\x81_9>x)", kPerl, "(?P<\xCE\xB1\xCC\x81_9>x)"},
      {"(?P<n\xFF>x)", kPerl, "", kStatusBadUTF8, ""},
      {"(?P<n\xFF", kPerl, "", kStatusBadUTF8, ""},
      {"(?P", kPerl, "", kStatusBadPerlOp, "(?P"},
      {"(?i)abc", kPerl, "[Aa][Bb][Cc]"},
      {"(?i:a)b", kPerl, "[Aa]b"},
      {"(?i)a(?-i)b", kPerl, "[Aa]b"},
      {"(?s).", kPerl, "."},
      {"(?U)a*", kPerl, "a*?"},
      {"(?U)a*?", kPerl, "a*"},
      {"(?m)^$", kPerl, "^$"},
      {"(?)", kPerl, ""},
      {"(?-)", kPerl, "", kStatusBadPerlOp, "(?-)"},
      {"(?i-)", kPerl, "", kStatusBadPerlOp, "(?i-)"},
      {"(?i-:a)", kPerl, "", kStatusBadPerlOp, "(?i-:"},
      {"(?--i)", kPerl, "", kStatusBadPerlOp, "(?--"},
      {"(?x)", kPerl, "", kStatusBadPerlOp, "(?x"},
      {"(?i", kPerl, "", kStatusBadPerlOp, "(?i"},
      {"(?", kPerl, "", kStatusBadPerlOp, "(?"},
      {"(?i\xFF)", kPerl, "", kStatusBadUTF8, ""},
      {"(?i)", kPosix, "", kStatusRepeatArgument, "?"},
      {"a)", kPerl, "", kStatusUnexpectedParen, "a)"},
      {"(a", kPerl, "", kStatusMissingParen, "(a"},
      {"((a)", kPerl, "", kStatusMissingParen, "((a)"},

      // Alternation.
      {"a|b", kPerl, "[a-b]"},
      {"a|", kPerl, "a|(?:)"},
      {"|a", kPerl, "(?:)|a"},
      {"a|.", kPerl | kDotNL, "."},
      {".|a", kPerl | kDotNL, "."},
      {".|.", kPerl | kDotNL, "."},
      {"a|.", kPerl, "[^\\n]"},

      // Escapes.
      {"\\0", kPerl, "\\x00"},
      {"\\101", kPerl, "A"},
      {"\\1010", kPerl, "A0"},
      {"\\_", kPerl, "_"},
      {"\\.", kPerl, "\\."},
      {"\\a\\f\\n\\r\\t\\v", kPerl, "\\x07\\f\\n\\r\\t\\x0b"},
      {"\\x41\\x{42}\\x{10FFFF}", kPerl, "AB\\x{10ffff}"},
      {"\\8", kPerl, "", kStatusBadEscape, "\\8"},
      {"\\1", kPerl, "", kStatusBadEscape, "\\1"},
      {"\\e", kPerl, "", kStatusBadEscape, "\\e"},
      {"\\x{110000}", kPerl, "", kStatusBadEscape, "\\x{110000"},
      {"\\x{}", kPerl, "", kStatusBadEscape, "\\x{}"},
      {"\\x{41", kPerl, "", kStatusBadEscape, "\\x{41"},
      {"\\x{4g}", kPerl, "", kStatusBadEscape, "\\x{4g"},
      {"\\x4", kPerl, "", kStatusBadEscape, "\\x4"},
      {"\\xg0", kPerl, "", kStatusBadEscape, "\\xg0"},
      {"\\x", kPerl, "", kStatusBadEscape, "\\x"},
      {"\\\xCE\xB1", kPerl, "", kStatusBadEscape, "\\\xCE\xB1"},
      {"\\b", kPosix, "", kStatusBadEscape, "\\b"},
      {"\\A", kPosix, "", kStatusBadEscape, "\\A"},
      {"\\bx\\B", kPerl, "\\bx\\B"},
      {"a\\", kPerl, "", kStatusTrailingBackslash, ""},
      {"\\", kPosix, "", kStatusTrailingBackslash, ""},
      {"\\x{100}", kPerl | kLatin1, "", kStatusBadEscape, "\\x{100"},
      {"\\xff", kPerl | kLatin1, "\\xff"},
      {"\\400", kPerl | kLatin1, "", kStatusBadEscape, "\\400"},
      {"\xE9", kPerl | kLatin1, "\\xe9"},
      {"k", kPerl | kLatin1 | kFold, "[Kk]"},
      {"(?i)k", kPerl, "[Kk\\x{212a}]"},
      {"(?i)\xC3\xA9", kPerl, "[\\xc9\\xe9]"},

      // Invalid UTF-8.
      {"a\xFF", kPerl, "", kStatusBadUTF8, ""},
      {"\xC3", kPerl, "", kStatusBadUTF8, ""},
      {"\xED\xA0\x80", kPerl, "\\x{d800}"},  // a surrogate decodes as itself
      {"\xF4\x90\x80\x80", kPerl, "", kStatusBadUTF8, ""},  // above U+10FFFF
      {"\\Q\xFF", kPerl, "", kStatusBadUTF8, ""},
      {"\xFF", kPerl | Regexp::kParseLiteral, "", kStatusBadUTF8, ""},

      // Bracketed classes.
      {"[abc]", kPerl, "[a-c]"},
      {"[a]", kPerl, "a"},
      {"[Aa]", kPerl, "[Aa]"},
      {"[]a]", kPerl, "[\\]a]"},
      {"[a-]", kPerl, "[\\-a]"},
      {"[-a]", kPosix, "[\\-a]"},
      {"[^a]", kPerl, "[^a]"},
      {"[^a]", kPosix, "[^\\na]"},
      {"[^a]", kPerl | kNeverNL, "[^\\na]"},
      {"[\\n]", kPosix, "\\n"},
      {"[\\n]", kPerl | kNeverNL, "[^\\x00-\\x{10ffff}]"},
      {"[^\\x00-\\x{10ffff}]", kPerl, "[^\\x00-\\x{10ffff}]"},
      {"(?i)[a-z]", kPerl, "[A-Za-z\\x{17f}\\x{212a}]"},
      {"(?i)[k]", kPerl, "[Kk\\x{212a}]"},
      {"[k]", kPerl | kLatin1 | kFold, "[Kk]"},
      {"[a-b-c]", kPerl, "[\\-a-c]"},
      {"[a-b-c]", kPosix, "", kStatusBadCharRange, "-c"},
      {"[z-a]", kPerl, "", kStatusBadCharRange, "z-a"},
      {"[\\x{10}-\\x00]", kPerl, "", kStatusBadCharRange, "\\x{10}-\\x00"},
      {"[a", kPerl, "", kStatusMissingBracket, "[a"},
      {"x[a-", kPerl, "", kStatusMissingBracket, "[a-"},
      {"x[a-", kPosix, "", kStatusMissingBracket, "[a-"},
      {"[", kPerl, "", kStatusMissingBracket, "["},
      {"[]", kPerl, "", kStatusMissingBracket, "[]"},
      {"[a\\", kPerl, "", kStatusTrailingBackslash, ""},
      {"[\\x{110000}]", kPerl, "", kStatusBadEscape, "\\x{110000"},
      {"[\\x{100}]", kPerl | kLatin1, "", kStatusBadEscape, "\\x{100"},
      {"[^a]", kPerl | kLatin1, "[\\x00-`b-\\xff]"},
      {"[a\xFF]", kPerl, "", kStatusBadUTF8, ""},
      {"[a-\xFF]", kPosix, "", kStatusBadUTF8, ""},
      {"[[:alpha:]]", kPerl, "[A-Za-z]"},
      {"[[:^alpha:]]", kPerl, "[^A-Za-z]"},
      {"[[:word:][:space:]]", kPosix, "[\\t\\x0b-\\r 0-9A-Z_a-z]"},  // groups lose newline
      {"[[:foo:]]", kPerl, "", kStatusBadCharRange, "[:foo:]"},
      {"[[:alpha:]", kPerl, "", kStatusMissingBracket, "[[:alpha:]"},
      {"[[:alpha]", kPerl, "[:\\[ahlp]"},
      {"\\d\\s\\w", kPerl, "[0-9][\\t-\\n\\f-\\r ][0-9A-Z_a-z]"},
      {"\\D", kPerl, "[^0-9]"},
      {"\\W", kPosix | Regexp::kParsePerlClasses, "[^\\n0-9A-Z_a-z]"},
      {"(?i)\\W", kPerl, "[^0-9A-Z_a-z\\x{17f}\\x{212a}]"},
      {"[\\d\\-z]", kPerl, "[\\-0-9z]"},
      {"\\d", kPosix, "", kStatusBadEscape, "\\d"},

      // Unicode groups.
      {"\\p{Foo}", kPerl, "", kStatusBadCharRange, "\\p{Foo}"},
      {"[\\p{Foo}]", kPerl, "", kStatusBadCharRange, "\\p{Foo}"},
      {"\\p{L", kPerl, "", kStatusBadCharRange, "\\p{L"},
      {"\\p{L\xFF", kPerl, "", kStatusBadUTF8, ""},
      {"\\p{L\xFF}", kPerl, "", kStatusBadUTF8, ""},
      {"\\p\xFF", kPerl, "", kStatusBadUTF8, ""},
      {"a\\p", kPerl, "", kStatusBadCharRange, "\\p"},
      {"\\pL", kPosix, "", kStatusBadEscape, "\\p"},
      {"\\p{Nd}", kPerl | kLatin1, "[0-9]"},
      {"\\p{Greek}", kPerl | kLatin1, "[^\\x00-\\x{10ffff}]"},  // no Greek letter below 0x100

      // Alternation factoring.
      {"abc|abd|aef|bcx|bcy", kPerl, "a(?:b[c-d]|ef)|bc[x-y]"},
      {"abc|abd", kPerl, "ab[c-d]"},
      {"ab|ab", kPerl, "ab(?:(?:)|(?:))"},
      {"x|a|b|y", kPerl, "[a-bx-y]"},
      {"a|b|[xy]", kPerl, "[a-bx-y]"},
      {"a|bc|d", kPerl, "a|bc|d"},
      {"a|(?i)a", kPerl, "[Aa]"},
      {"(?i)ab|(?i)ac", kPerl, "[Aa][B-Cb-c]"},
      {"\\bx|\\by", kPerl, "\\b[x-y]"},
      {"a*b|a*c", kPerl, "a*b|a*c"},
      {"ab*|ac*", kPerl, "a(?:b*|c*)"},
      {"abc*d|abe", kPerl, "ab(?:c*d|e)"},
      {"a{2}b|a{2}c", kPerl, "a{2}[b-c]"},
      {"[ab]x|[ab]y", kPerl, "[a-b][x-y]"},
      {"a|\\n", kPosix, "[\\na]"},
      {"a|.|b", kPerl | kDotNL, "."},
      {"(a|b)|c", kPerl, "([a-b])|c"},
      {"(?:a|b)|c", kPerl, "[a-c]"},

      // Newline rules.
      {"\n", kPerl | kNeverNL, "[^\\x00-\\x{10ffff}]"},
      {"a\nb", kPerl | kNeverNL, "a[^\\x00-\\x{10ffff}]b"},
      {".", kPerl | kDotNL | kNeverNL, "[^\\n]"},
      {"(?i)\n", kPerl | kNeverNL, "[^\\x00-\\x{10ffff}]"},
  };
  // ExpectParse checks with EXPECT alone, so one failing row does not hide the rows after it.
  for (const Case& c : cases) ExpectParse(c);
}

// Covers both outcomes, because a failing parse has an error to report and a successful one may
// still touch the status.
TEST_CASE("Parse accepts a null status") {
  Regexp* re = Regexp::Parse("a(b", kPerl, nullptr);
  EXPECT(re == nullptr);
  re = Regexp::Parse("ab", kPerl, nullptr);
  // REQUIRE ends the test on failure, which matters here because the next lines dereference re.
  REQUIRE(re != nullptr);
  EXPECT_EQ(re->ToString(), "ab");
  re->Decref();
}

// The star binds to c alone, so abc* has to become a concatenation of the two-rune string ab and a
// star, not a star over the whole run.
TEST_CASE("Literal runs merge into one string node, leaving the last rune for an operator") {
  Regexp* re = Regexp::Parse("abc*", kPerl, nullptr);
  REQUIRE(re != nullptr);
  // The kind and the child count are settled before sub()[0] and sub()[1] are read.
  REQUIRE_EQ(static_cast<int>(re->op()), kRegexpConcat);
  REQUIRE_EQ(re->nsub(), 2);
  EXPECT_EQ(static_cast<int>(re->sub()[0]->op()), kRegexpLiteralString);
  EXPECT_EQ(re->sub()[0]->nrunes(), 2);
  EXPECT_EQ(static_cast<int>(re->sub()[1]->op()), kRegexpStar);
  re->Decref();

  // Differing case rules do not merge.
  re = Regexp::Parse("a(?i)b", kPerl, nullptr);
  REQUIRE(re != nullptr);
  REQUIRE_EQ(static_cast<int>(re->op()), kRegexpConcat);
  // Had a and the folded b been merged, the root would be a single string node and not a
  // concatenation of two.
  EXPECT_EQ(re->nsub(), 2);
  re->Decref();
}

// Groups are numbered from 1 by their opening parenthesis, named ones in the same sequence as
// unnamed ones.
TEST_CASE("Named and numbered groups carry their index and name") {
  Regexp* re = Regexp::Parse("(a)(?P<n>b)(?:c)(d)", kPerl, nullptr);
  REQUIRE(re != nullptr);
  REQUIRE_EQ(static_cast<int>(re->op()), kRegexpConcat);
  REQUIRE_EQ(re->nsub(), 4);
  // The expected index of each child of the root. The 0 marks (?:c), which uses up no number, so
  // (d) is group 3 although it is the fourth child.
  const int caps[] = {1, 2, 0, 3};
  for (int i = 0; i < 4; i++) {
    CAPTURE(i);
    Regexp* sub = re->sub()[i];
    if (caps[i] == 0) {
      // A non-capturing group leaves no node of its own; its content stands directly in the
      // concatenation.
      EXPECT_EQ(static_cast<int>(sub->op()), kRegexpLiteral);
      continue;
    }
    // Checked first because cap() and name() are meaningful for a capture node.
    REQUIRE_EQ(static_cast<int>(sub->op()), kRegexpCapture);
    EXPECT_EQ(sub->cap(), caps[i]);
    // Just the child at index 1, (?P<n>b), has a name; for the plain groups the pointer must be
    // null.
    EXPECT_EQ(sub->name() != nullptr, i == 1);
  }
  EXPECT_EQ(*re->sub()[1]->name(), "n");
  // The count includes the named group and leaves out (?:c).
  EXPECT_EQ(re->NumCaptures(), 3);
  re->Decref();
}

// A counted repeat is not simple, and neither is a group holding one: (a{2}) is false because its
// child is. A star over the empty pattern and the empty class are not simple either, while x|[a]
// is, having merged into one class.
TEST_CASE("Parsed nodes carry their simple field") {
  const struct {
    const char* pattern;
    bool simple;
  } cases[] = {
      {"abc", true}, {"a*", true}, {"(a|b)c", true}, {"a{2}", false}, {"(a{2})", false},
      {"(?:)*", false}, {"[^\\x00-\\x{10ffff}]", false}, {"x|[a]", true},
  };
  for (const auto& c : cases) {
    const std::string pattern = c.pattern;
    CAPTURE(pattern);
    Regexp* re = Regexp::Parse(c.pattern, kPerl, nullptr);
    REQUIRE(re != nullptr);
    // Reads the field as the parser left it, without calling ComputeSimple, so a node built
    // without setting it shows up.
    EXPECT_EQ(re->simple(), c.simple);
    re->Decref();
  }
}

// Whether every node of the tree carries the simple field its children imply.
bool SimpleFieldsConsistent(Regexp* root) {
  // An explicit stack keeps deep trees from using up call stack. It holds borrowed pointers, so
  // nothing is released here and the caller still owns root, which must not be null.
  std::vector<Regexp*> stack = {root};
  while (!stack.empty()) {
    Regexp* re = stack.back();
    stack.pop_back();
    // Comparing each node with its own children is enough: if every such step agrees, the values
    // agree from the leaves up to the root.
    if (re->simple() != re->ComputeSimple()) return false;
    // A leaf reports no children and pushes nothing, which is how the loop runs out.
    for (int i = 0; i < re->nsub(); i++) stack.push_back(re->sub()[i]);
  }
  return true;
}

// Factoring builds nodes the pattern never spelled out, such as the concatenation around a shared
// prefix and the alternation of what is left, and these need the field as well.
TEST_CASE("Every node the parser and factoring build carries its simple field") {
  // Covers prefixes that are literals, an assertion or a counted repeat, branches used up entirely
  // (ab|ab), and merged classes. In a{2}|(?:)*|b two branches are not simple, so false has to
  // reach the root.
  const char* const patterns[] = {
      "abc|abd|aef|bcx|bcy", "ab|ab", "\\bx|\\by", "a{2}b|a{2}c", "ab*|ac*", "x|a|b|y",
      "(a|b)+c*|d", "(?i)ab|(?i)ac", "a{2}|(?:)*|b",
  };
  for (const char* pattern : patterns) {
    CAPTURE(std::string(pattern));
    Regexp* re = Regexp::Parse(pattern, kPerl, nullptr);
    REQUIRE(re != nullptr);
    EXPECT(SimpleFieldsConsistent(re));
    re->Decref();
  }
  // A split alternation: its pieces carry the field too.
  std::string wide;
  // Builds a*0|a*1|a*2 and so on. A starred prefix is not factored out, as the a*b|a*c row shows,
  // so all 70000 branches remain, more than the 65,535 children one node can hold.
  for (int i = 0; i < 70000; i++) wide += (i > 0 ? "|a*" : "a*") + std::to_string(i);
  Regexp* re = Regexp::Parse(wide, kPerl, nullptr);
  REQUIRE(re != nullptr);
  EXPECT(SimpleFieldsConsistent(re));
  // The walk above would also accept a field that is consistently false. Stars and literals are
  // simple, so the root of this tree has to be true.
  EXPECT(re->simple());
  re->Decref();
}

// The byte \xE9 takes two bytes in UTF-8, so the converted pattern is a different string from the
// caller's, and the argument has to remain readable after Parse returns.
TEST_CASE("Latin-1 errors point into the converted pattern the status keeps") {
  // Must stay alive while error_arg() is read, since it keeps the text the argument points into.
  RegexpStatus status;
  const std::string pattern = "\xE9\\x{100}";
  // 0x100 is one more than 0xFF, the largest Latin-1 code point.
  EXPECT(Regexp::Parse(pattern, kPerl | kLatin1, &status) == nullptr);
  EXPECT_EQ(status.code(), kStatusBadEscape);
  // The closing brace is missing because the argument ends at the digit that took the value over
  // the limit.
  EXPECT_EQ(std::string(status.error_arg()), "\\x{100");
  EXPECT_EQ(status.Text(), "invalid escape sequence: \\x{100");
}

}  // namespace
}  // namespace rex
