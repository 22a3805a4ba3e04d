/*
 * Checks the one-pass matcher in two halves: which programs are accepted, with the memory that
 * costs, and what the search then returns. Each test compiles its own program, because the accept
 * decision is cached in the program and charged to its memory budget. The search tests call
 * IsOnePass first, since it builds the node table that SearchOnePass walks. Results are compared
 * as text offsets, and refused calls by the messages they log.
 */
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rex/internal/log_capture.h"
#include "rex/internal/search_test_util.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "testing/test.h"

namespace rex {
namespace {

using testing_util::Compile;
using testing_util::Describe;
using testing_util::LogCapture;

TEST_CASE("IsOnePass accepts patterns where the next byte decides the path") {
  struct Case {
    const char* pattern;
    bool one_pass;
  };
  // A conflict shows as two different action words for one byte class. In "a|[ab]b" the byte a
  // leads either to the match or to a following b, so the table cannot hold both.
  const Case cases[] = {
      {"a(b|[bc]d)", false},  // b leads to two continuations
      {"a(b|bc)", true},      // factored into a(b(?:|c)): after b, c decides
      {"(a|b)c", true},       //
      {"(a*|b*)", false},     // two empty paths reach the match
      {"a|[ab]b", false},     //
      {"(a+)(b*)c", true},    //
      {"x*yx*", true},        //
      {"(\\d+)-(\\d+)", true},
      {"(a*)*", false},       //
      {"(?i)k", true},        // folded bytes share one transition
      {"a\\bb", true},        // a condition that never holds is still one-pass
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.pattern));
    std::unique_ptr<Prog> prog = Compile(c.pattern);
    EXPECT_EQ(prog->IsOnePass(), c.one_pass);
    // The second call answers from the cached flag and the presence of the table, without building
    // or charging again.
    EXPECT_EQ(prog->IsOnePass(), c.one_pass);  // decided once
  }
}

TEST_CASE("IsOnePass charges its table to the DFA memory and refuses when a quarter is too small") {
  std::unique_ptr<Prog> prog = Compile("(a|b)c");
  const int64_t before = prog->dfa_mem();
  REQUIRE(prog->IsOnePass());
  const int64_t nodesize = 4 * (prog->bytemap_range() + 1);
  const int64_t used = before - prog->dfa_mem();
  EXPECT_GT(used, 0);
  // The charge is the number of allocated nodes times the node size, so it has no remainder.
  EXPECT_EQ(used % nodesize, 0);

  // maxnodes = ByteRanges + 2; a quarter of the memory must hold that many nodes.
  std::unique_ptr<Prog> small = Compile("(a|b)c");
  const int64_t maxnodes = small->inst_count(kInstByteRange) + 2;
  // One byte short: the division by 4 and then by the node size rounds down to maxnodes - 1, which
  // is refused. The exact product below gives maxnodes and passes.
  small->set_dfa_mem(4 * nodesize * maxnodes - 1);
  EXPECT_FALSE(small->IsOnePass());
  // Refusal comes before anything is subtracted, so the budget stays whole.
  EXPECT_EQ(small->dfa_mem(), 4 * nodesize * maxnodes - 1);

  std::unique_ptr<Prog> enough = Compile("(a|b)c");
  enough->set_dfa_mem(4 * nodesize * maxnodes);
  EXPECT(enough->IsOnePass());
}

TEST_CASE("IsOnePass refuses programs needing 65000 nodes or more") {
  RegexpStatus status;
  std::string pattern;
  for (int i = 0; i < 65000; i++) pattern += "[a-c]";
  Regexp* re = Regexp::Parse(pattern, Regexp::kParsePerlLike, &status);
  REQUIRE(re != nullptr);
  std::unique_ptr<Prog> prog(re->CompileToProg(int64_t{1} << 40));
  // Dropped before the null check, so a failed compile does not leave the reference held.
  re->Decref();
  REQUIRE(prog != nullptr);
  // Shows that the node limit alone forces the refusal, however large the budget is.
  REQUIRE_GE(prog->inst_count(kInstByteRange) + 2, 65000);
  const int64_t before = prog->dfa_mem();
  EXPECT_FALSE(prog->IsOnePass());
  EXPECT_EQ(prog->dfa_mem(), before);
}

TEST_CASE("SearchOnePass reports first-match, longest and full matches with submatches") {
  struct Case {
    const char* pattern;
    const char* text;
    Prog::MatchKind kind;
    int nsubmatch;
    // One start-end pair per submatch, "none" for a group that took no part, "no match" for a
    // failed search. With zero submatches a match gives an empty string.
    const char* want;
  };
  const Prog::MatchKind F = Prog::kFirstMatch;
  const Prog::MatchKind L = Prog::kLongestMatch;
  const Prog::MatchKind W = Prog::kFullMatch;
  // In "a+?" the match outranks another a, so first-match mode stops before the second byte with
  // 0-1. Longest mode ignores that priority and runs on to 0-3.
  const Case cases[] = {
      {"a+?", "aaa", F, 1, "0-1"},
      {"a+?", "aaa", L, 1, "0-3"},
      {"a+?", "aaa", W, 1, "0-3"},
      {"(a+)(b*)", "aabx", F, 3, "0-3 0-2 2-3"},
      {"(a+)(b*)", "aabx", W, 3, "no match"},  // full match ignores the match before x
      {"x*", "xxy", L, 1, "0-2"},
      {"x*", "xxy", W, 1, "no match"},
      {"(a|b)c", "bcd", F, 2, "0-2 0-1"},
      {"(a|b)c", "cb", F, 2, "no match"},
      {"(a)|b", "b", F, 2, "0-1 none"},
      {"a\\b", "ab", F, 1, "no match"},
      {"a\\b", "a!", F, 1, "0-1"},
      {"(\\d+)-(\\d+)$", "12-345", F, 3, "0-6 0-2 3-6"},
      {"(\\d+)-(\\d+)$", "12-345x", F, 3, "no match"},
      {"(a)(b)(c)(d)", "abcd", F, 5, "0-4 0-1 1-2 2-3 3-4"},
      {"(a)(b)", "ab", F, 0, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.pattern));
    CAPTURE(c.text);
    CAPTURE(c.kind);
    std::unique_ptr<Prog> prog = Compile(c.pattern);
    REQUIRE(prog->IsOnePass());
    std::string_view text(c.text);
    std::vector<std::string_view> m(c.nsubmatch);
    bool matched = prog->SearchOnePass(text, text, Prog::kAnchored, c.kind, m.data(), c.nsubmatch);
    EXPECT_EQ(Describe(text, matched, m), c.want);
  }
}

TEST_CASE("SearchOnePass matches an empty text without data and honours the context") {
  std::unique_ptr<Prog> prog = Compile("a*");
  REQUIRE(prog->IsOnePass());
  // Starts non-null so that the null data checked below proves the view was overwritten.
  std::string_view m("unset");
  EXPECT(prog->SearchOnePass(std::string_view(), std::string_view(), Prog::kAnchored,
                                  Prog::kFirstMatch, &m, 1));
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(m.size(), 0u);

  std::unique_ptr<Prog> begin = Compile("^a");
  REQUIRE(begin->IsOnePass());
  std::string_view context("aa");
  EXPECT(begin->SearchOnePass(context.substr(0, 1), context, Prog::kAnchored,
                                   Prog::kFirstMatch, &m, 1));
  // This text begins one byte into the context, so ^ fails although the search itself starts
  // there.
  EXPECT_FALSE(begin->SearchOnePass(context.substr(1), context, Prog::kAnchored,
                                    Prog::kFirstMatch, &m, 1));
}

TEST_CASE("SearchOnePass logs and refuses unanchored searches and too many submatches") {
  std::unique_ptr<Prog> prog = Compile("(a)(b)(c)(d)(e)(f)");
  // Capture slots from 10 up are left out of the condition words, so groups five and six do not
  // stop the program from being one-pass.
  REQUIRE(prog->IsOnePass());
  std::string_view text("abcdef");
  std::string_view m[7];
  LogCapture log;
  EXPECT_FALSE(prog->SearchOnePass(text, text, Prog::kUnanchored, Prog::kFirstMatch, m, 1));
  // Full match is anchored whatever the anchor says.
  EXPECT(prog->SearchOnePass(text, text, Prog::kUnanchored, Prog::kFullMatch, m, 1));
  // Six submatches would not fit the ten-position capture arrays.
  EXPECT_FALSE(prog->SearchOnePass(text, text, Prog::kAnchored, Prog::kFirstMatch, m, 6));
  // Five is the limit: the whole match and the groups (a) to (d) fill slots 0 to 9.
  EXPECT(prog->SearchOnePass(text, text, Prog::kAnchored, Prog::kFirstMatch, m, 5));
  // Exactly two messages: the two accepted searches log nothing.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "Cannot use SearchOnePass for unanchored matches.",
                             "SearchOnePass: nmatch=6 outside 0..5"}));
}

}  // namespace
}  // namespace rex
