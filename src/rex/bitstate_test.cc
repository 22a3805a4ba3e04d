/*
 * Compiles small patterns and checks what the bit-state matcher reports for them through
 * Prog::SearchBitState, then drives a BitState's job stack by hand. In the table test Describe
 * turns a result into text such as "1-5 1-2 2-5", the whole match first and then the groups, so
 * that one string holds the expected answer. The later tests cover searches that ask for no
 * submatches, a text without data, and the merging and growth of jobs.
 */
#include "rex/bitstate.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rex/internal/search_test_util.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "testing/test.h"

namespace rex {
namespace {

using testing_util::Compile;
using testing_util::Describe;
TEST_CASE("SearchBitState reports the leftmost-first, leftmost-longest and full match") {
  struct Case {
    const char* pattern;
    const char* text;
    Prog::Anchor anchor;
    Prog::MatchKind kind;
    int nsubmatch;
    const char* want;
  };
  const Prog::Anchor U = Prog::kUnanchored;
  const Prog::Anchor A = Prog::kAnchored;
  const Prog::MatchKind F = Prog::kFirstMatch;
  const Prog::MatchKind L = Prog::kLongestMatch;
  const Prog::MatchKind W = Prog::kFullMatch;
  // In the fourth row the search starts at x and fails, then at 1 takes a for the first group; c
  // fails at 2, so bcd matches 2-5 and ab is never needed.
  const Case cases[] = {
      {"a|ab", "ab", U, F, 1, "0-1"},
      {"a|ab", "ab", U, L, 1, "0-2"},
      {"a|ab", "ab", U, W, 1, "0-2"},
      {"(a|ab)(c|bcd)", "xabcd", U, F, 3, "1-5 1-2 2-5"},
      {"(a|ab)(c|bcd)", "xabc", U, L, 3, "1-4 1-3 3-4"},
      {"(a+)(b+)?", "caab", U, F, 3, "1-4 1-3 3-4"},
      {"(a)|(b)", "b", U, F, 3, "0-1 none 0-1"},
      {"b", "ab", A, F, 1, "no match"},
      {"a$", "aab", U, F, 1, "no match"},
      {"a$", "baa", U, F, 1, "2-3"},
      {"a\\z", "aa", U, L, 1, "1-2"},
      {"\\bb", "ab b", U, F, 1, "3-4"},
      {"(a*)+$", "aab", U, F, 2, "3-3 3-3"},
      {"x*", "yxx", U, F, 1, "0-0"},
      {"x*", "yxx", U, W, 1, "no match"},
      {"(?s).*c", "abcbc", U, F, 1, "0-5"},
      {"(?s).*?c", "abcbc", U, F, 1, "0-3"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.pattern);
    CAPTURE(c.text);
    CAPTURE(c.anchor);
    CAPTURE(c.kind);
    std::unique_ptr<Prog> prog = Compile(c.pattern);
    // SearchBitState is meant for programs that pass this check.
    REQUIRE(prog->can_bit_state());
    std::string_view text(c.text);
    std::vector<std::string_view> m(c.nsubmatch);
    // The text is passed as its own context, so ^, $ and \b see its ends as the ends of
    // everything.
    bool matched = prog->SearchBitState(text, text, c.anchor, c.kind, m.data(), c.nsubmatch);
    EXPECT_EQ(Describe(text, matched, m), c.want);
  }
}

TEST_CASE("SearchBitState without submatches decides like the search with them") {
  const char* const patterns[] = {"a+b", "(a|ab)c", "^x", "y$", "\\bq"};
  const char* const texts[] = {"", "aab", "abc", "xy", "zzy", "a q", "aq"};
  for (const char* pattern : patterns) {
    std::unique_ptr<Prog> prog = Compile(pattern);
    for (const char* t : texts) {
      CAPTURE(pattern);
      CAPTURE(t);
      std::string_view text(t);
      std::string_view m;
      for (Prog::MatchKind kind : {Prog::kFirstMatch, Prog::kLongestMatch, Prog::kFullMatch}) {
        bool with = prog->SearchBitState(text, text, Prog::kUnanchored, kind, &m, 1);
        // Zero submatches with a null array asks just for the decision, which must not change with
        // the match kind.
        EXPECT_EQ(prog->SearchBitState(text, text, Prog::kUnanchored, kind, nullptr, 0), with);
      }
    }
  }
}

TEST_CASE("SearchBitState searches an empty text without data at its one position") {
  struct Case {
    const char* pattern;
    bool matched;
  };
  // Both a* and ^$ hold at the one position, whereas a needs a byte and \b needs a word character
  // on one side.
  const Case cases[] = {{"", true}, {"a*", true}, {"^$", true}, {"a", false}, {"\\b", false}};
  for (const Case& c : cases) {
    CAPTURE(c.pattern);
    std::unique_ptr<Prog> prog = Compile(c.pattern);
    // The view starts with non-null data, so the null check below proves that the search wrote to
    // it.
    std::string_view m("unset");
    EXPECT_EQ(prog->SearchBitState(std::string_view(), std::string_view(), Prog::kUnanchored,
                                   Prog::kFirstMatch, &m, 1),
              c.matched);
    if (c.matched) EXPECT_EQ(m.data(), nullptr);
  }
}

TEST_CASE("Pushing one instruction at consecutive positions makes one job with a run length") {
  std::unique_ptr<Prog> prog = Compile("a");
  BitState b(prog.get());
  const char text[] = "abcdef";
  b.Push(5, text);
  b.Push(5, text + 1);
  b.Push(5, text + 2);
  REQUIRE_EQ(b.njob(), 1);
  EXPECT_EQ(b.job(0).id, 5);
  // The run length counts the positions after the first, so three pushes give 2.
  EXPECT_EQ(b.job(0).rle, 2);
  EXPECT_EQ(b.job(0).p, text);

  b.Push(5, text + 4);  // a gap: a new job
  b.Push(6, text + 5);  // another instruction: a new job
  b.Push(-5, text + 6);  // capture restores never merge
  // With its terminator the array has seven bytes, so text + 7 is the one-past-the-end pointer: it
  // may be stored but not read.
  b.Push(-5, text + 7);
  EXPECT_EQ(b.njob(), 5);

  // The stack grows past its first 64 jobs and keeps them all.
  for (int i = 0; i < 200; i++) b.Push(i % 2 == 0 ? 7 : 8, text);
  // Ids 7 and 8 alternate at one position, so none of the 200 pushes continues the job below it: 5
  // + 200.
  EXPECT_EQ(b.njob(), 205);
  EXPECT_EQ(b.job(0).rle, 2);
  EXPECT_EQ(b.job(204).id, 8);
}

}  // namespace
}  // namespace rex
