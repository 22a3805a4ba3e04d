#include "rex/nfa.h"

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

TEST_CASE("SearchNFA reports the leftmost-first, leftmost-longest and full match") {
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
  const Case cases[] = {
      {"a|ab", "ab", U, F, 1, "0-1"},
      {"a|ab", "ab", U, L, 1, "0-2"},
      {"a|ab", "ab", U, W, 1, "0-2"},
      {"(a|ab)(c|bcd)(d*)", "abcd", U, F, 4, "0-4 0-1 1-4 4-4"},
      {"(a|ab)(c|bcd)(d*)", "abcd", U, L, 4, "0-4 0-1 1-4 4-4"},
      {"(a+)(b+)?", "xaab", U, F, 3, "1-4 1-3 3-4"},
      {"(a)|(b)", "b", U, F, 3, "0-1 none 0-1"},
      {"(a)|b", "b", U, F, 5, "0-1 none none none none"},  // more submatches than groups
      {"a+?", "aaa", U, F, 1, "0-1"},
      {"a+?", "aaa", U, L, 1, "0-3"},
      {"b", "aaa", U, F, 1, "no match"},
      {"b", "ab", A, F, 1, "no match"},
      {"ab", "ab", A, F, 1, "0-2"},
      {"a", "ab", A, W, 1, "no match"},
      {"a*", "", U, F, 1, "0-0"},
      {"x*", "aaa", U, F, 1, "0-0"},
      // The leftmost match wins in longest mode even when a later one is longer.
      {"ab|cdef", "abcdef", U, L, 1, "0-2"},
      // Anchored at the end: a match ending earlier is ignored, even in first-match mode.
      {"(?:a|ab)$", "ab", U, F, 1, "0-2"},
      {"(a+)$", "aab", U, F, 2, "no match"},
      {"(a+)$", "baa", U, F, 2, "1-3 1-3"},
      // Anchored at the start: no match later in the text.
      {"^b", "ab", U, F, 1, "no match"},
      // The loop over any byte ends the search at once: the rest of the text matches.
      {"(?s)(a)(.*)", "xxa\nbc", U, F, 3, "2-6 2-3 3-6"},
      {"(?s)(a)(.*)", "xxa\nbc", U, L, 3, "2-6 2-3 3-6"},
      {"(?s)(a)(.*?)", "xxa\nbc", U, F, 3, "2-3 2-3 3-3"},
      {"(?s)(a)(.*?)", "xxa\nbc", U, L, 3, "2-6 2-3 3-6"},
      // Literal prefixes are skipped to while no thread is alive.
      {"abc", "xxxxxabxabcab", U, F, 1, "8-11"},
      {"(?i)abc(d)", "xxABxAbCd", U, F, 2, "5-9 8-9"},
      {"\\bx\\b", "axb x", U, F, 1, "4-5"},
      {"(?m)^b$", "a\nb\nc", U, F, 1, "2-3"},
      // Every byte of a class is tested through the list's hints.
      {"[a-c][x-z]|[d-f]", "qbyf", U, F, 1, "1-3"},
      {"\xC3\xA9+", "a\xC3\xA9\xC3\xA9!", U, F, 1, "1-5"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.pattern);
    CAPTURE(c.text);
    CAPTURE(static_cast<int>(c.kind));
    std::unique_ptr<Prog> prog = Compile(c.pattern);
    std::string_view text(c.text);
    std::vector<std::string_view> m(c.nsubmatch, std::string_view("garbage"));
    bool matched = prog->SearchNFA(text, text, c.anchor, c.kind, m.data(), c.nsubmatch);
    EXPECT_EQ(Describe(text, matched, m), c.want);
  }
}

TEST_CASE("SearchNFA without submatches still decides like the search with them") {
  // With no submatch wanted the matcher still tracks where the match starts, which longest mode
  // compares; the answers must equal those of a search asking for the whole match.
  const char* patterns[] = {"a|ab", "(a+)$", "b+|a+b", "x*", "(?s).*c", "^a"};
  const char* texts[] = {"", "ab", "baab", "aab", "c\nc"};
  for (const char* pattern : patterns) {
    std::unique_ptr<Prog> prog = Compile(pattern);
    for (const char* t : texts) {
      for (Prog::MatchKind kind : {Prog::kFirstMatch, Prog::kLongestMatch, Prog::kFullMatch}) {
        CAPTURE(pattern);
        CAPTURE(t);
        std::string_view text(t);
        std::string_view m;
        bool with = prog->SearchNFA(text, text, Prog::kUnanchored, kind, &m, 1);
        bool without = prog->SearchNFA(text, text, Prog::kUnanchored, kind, nullptr, 0);
        EXPECT_EQ(with, without);
      }
    }
  }
}

TEST_CASE("SearchNFA matches an empty text without data") {
  std::unique_ptr<Prog> nullable = Compile("(a*)");
  std::string_view m[2] = {"garbage", "garbage"};
  REQUIRE(nullable->SearchNFA(std::string_view(), std::string_view(), Prog::kUnanchored,
                              Prog::kFirstMatch, m, 2));
  EXPECT_EQ(m[0].size(), 0u);
  EXPECT_EQ(m[1].size(), 0u);
  EXPECT(nullable->SearchNFA(std::string_view(), std::string_view(), Prog::kAnchored,
                             Prog::kFullMatch, nullptr, 0));
  std::unique_ptr<Prog> solid = Compile("a");
  EXPECT_FALSE(solid->SearchNFA(std::string_view(), std::string_view(), Prog::kUnanchored,
                                Prog::kLongestMatch, m, 1));
}

TEST_CASE("SearchNFA uses the context for anchors and word boundaries") {
  std::unique_ptr<Prog> prog = Compile("\\bb|^c");
  std::string_view context("abc");
  std::string_view m;
  // "b" follows a word byte of the context, and "c" is not at the context's start.
  EXPECT_FALSE(prog->SearchNFA(context.substr(1), context, Prog::kUnanchored, Prog::kFirstMatch,
                               &m, 1));
  EXPECT(prog->SearchNFA(context.substr(1), context.substr(1), Prog::kUnanchored,
                         Prog::kFirstMatch, &m, 1));
}

TEST_CASE("SearchNFA logs and refuses bad arguments") {
  std::unique_ptr<Prog> prog = Compile("a");
  std::string_view context("xay");
  std::string other("a");
  std::string_view m;
  LogCapture log;
  EXPECT_FALSE(prog->SearchNFA(context, context, Prog::kUnanchored, Prog::kFirstMatch, &m, -1));
  EXPECT_FALSE(prog->SearchNFA(other, context, Prog::kUnanchored, Prog::kFirstMatch, &m, 1));
  EXPECT_FALSE(prog->SearchNFA(context, context.substr(0, 2), Prog::kUnanchored,
                               Prog::kFirstMatch, &m, 1));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Bad args: nsubmatch=-1",
                                                   "context does not contain text",
                                                   "context does not contain text"}));
}

TEST_CASE("NFA threads are recycled over long texts with many groups") {
  // Each position copies threads for the captures; the free list must hand them back intact.
  std::unique_ptr<Prog> prog = Compile("((a|b)+?(c|d)*)+(e)");
  std::string text;
  for (int i = 0; i < 2000; i++) text += "abcdab"[i % 6];
  text += "e";
  std::string_view m[5];
  REQUIRE(prog->SearchNFA(text, text, Prog::kUnanchored, Prog::kFirstMatch, m, 5));
  EXPECT_EQ(m[0].size(), text.size());
  EXPECT_EQ(m[4], "e");
  EXPECT_EQ(m[1].data() + m[1].size(), m[4].data());
  EXPECT_EQ(m[2].size(), 1u);
  REQUIRE(prog->SearchNFA(text, text, Prog::kUnanchored, Prog::kLongestMatch, m, 5));
  EXPECT_EQ(m[0].size(), text.size());
}

}  // namespace
}  // namespace rex
