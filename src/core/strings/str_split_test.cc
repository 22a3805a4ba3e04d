/*
 * Tests StrSplit by converting its splitters to containers and comparing the pieces, for the three
 * delimiter classes and both predicates. Further cases check that pieces point into the caller's
 * text, that a long list converts whole, that a temporary string stays alive inside the splitter,
 * and that a bad ByLength aborts.
 */
#include "core/strings/str_split.h"

#include <list>
#include <set>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace {

using Views = std::vector<string_view>;

TEST_CASE("StrSplit produces the pieces of each delimiter and predicate") {
  struct Case {
    const char* name;
    // Filled while the table is built. The pieces view string literals, so they outlive the
    // temporary splitters. A null view gives no piece at all, whereas an empty literal gives one
    // empty piece unless empty ones are dropped.
    Views pieces;
    Views expected;
  } cases[] = {
      {"char, allow empty", StrSplit("a,b,,c", ','), {"a", "b", "", "c"}},
      {"char, skip empty", StrSplit("a,b,,c", ',', SkipEmpty()), {"a", "b", "c"}},
      {"ByChar, edges", StrSplit(",a,", ByChar(',')), {"", "a", ""}},
      {"empty text, allow empty", StrSplit("", ','), {""}},
      {"empty text, skip empty", StrSplit("", ',', SkipEmpty()), {}},
      {"null text", StrSplit(string_view(), ','), {}},
      {"no delimiter", StrSplit("abc", ','), {"abc"}},
      {"only delimiters, skip empty", StrSplit(",,,", ',', SkipEmpty()), {}},
      {"ByAnyChar", StrSplit("a b\tc\n", ByAnyChar(" \t\n")), {"a", "b", "c", ""}},
      {"ByAnyChar, skip empty", StrSplit("  a \t b ", ByAnyChar(" \t"), SkipEmpty()), {"a", "b"}},
      {"ByAnyChar, empty set", StrSplit("abc", ByAnyChar("")), {"a", "b", "c"}},
      {"ByAnyChar, empty set, empty text", StrSplit("", ByAnyChar("")), {""}},
      {"ByLength", StrSplit("abcde", ByLength(2)), {"ab", "cd", "e"}},
      {"ByLength, exact", StrSplit("abcd", ByLength(2)), {"ab", "cd"}},
      {"ByLength, longer than text", StrSplit("ab", ByLength(5)), {"ab"}},
      {"ByLength, empty text", StrSplit("", ByLength(3)), {""}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    EXPECT_EQ(c.pieces, c.expected);
  }
}

TEST_CASE("StrSplit pieces view the text and convert to several containers") {
  const std::string text = "x:yy:zzz";
  const Views views = StrSplit(text, ':');
  REQUIRE_EQ(views.size(), 3u);
  // yy starts after x and the colon, at offset 2; equal addresses show that the piece was not
  // copied.
  EXPECT_EQ(views[1].data(), text.data() + 2);

  const std::vector<std::string> strings = StrSplit(text, ':');
  EXPECT_EQ(strings, (std::vector<std::string>{"x", "yy", "zzz"}));
  const std::set<std::string> set = StrSplit("b,a,b", ',');
  EXPECT_EQ(set, (std::set<std::string>{"a", "b"}));
  const std::list<std::string> list = StrSplit("1,2", ',');
  EXPECT_EQ(list, (std::list<std::string>{"1", "2"}));

  std::string joined;
  for (string_view piece : StrSplit("p q r", ' ')) joined += std::string(piece) + ".";
  EXPECT_EQ(joined, "p.q.r.");
}

// More pieces than one batch of the view conversion.
TEST_CASE("StrSplit converts texts of many pieces") {
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 37; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(i);
    expected.push_back(std::to_string(i));
  }
  const std::vector<std::string> pieces = StrSplit(text, ',');
  EXPECT_EQ(pieces, expected);
}

TEST_CASE("StrSplit keeps its own copy of an rvalue string") {
  // The text is 40 + 5 = 45 characters, the same length as scratch below, and too long for the
  // usual in-object string buffer.
  auto splitter = StrSplit(std::string(40, 'a') + ",tail", ',');
  std::string scratch(45, 'z');  // would reuse a freed buffer if the text had not been kept
  // The views point into the splitter's own string, so the splitter must be a named variable that
  // lives past the checks.
  Views pieces(splitter.begin(), splitter.end());
  REQUIRE_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::string(40, 'a'));
  EXPECT_EQ(pieces[1], "tail");
}

TEST_CASE("ByLength with a non-positive length is fatal (child process)") {
  for (ptrdiff_t length : {0, -1}) {
    // The constructor's check aborts the process, so it runs in a child whose exit and output can
    // be examined.
    auto r = testing::RunInChild([length] { ByLength by(length); });
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find("Check length > 0 failed: "), std::string::npos);
  }
}

}  // namespace
}  // namespace core
