// The position scanner: which programs it serves, where it finds the first match's end against a
// search with the NFA, and Rex's searches once the scanner has taken over from a DFA that gave up,
// against the NFA for every query: existence, bounds, submatches, first and longest match, and
// ranges within a larger text, for patterns with and without a bound on their matches.
#include "rex/position_scan.h"

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "rex/hooks.h"
#include "rex/internal/corpus.h"
#include "rex/internal/search_test_util.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "rex/rex.h"
#include "testing/test.h"

namespace rex {
namespace {

using testing_util::Compile;
using testing_util::Describe;

TEST_CASE("The position scanner serves small patterns without empty matches or conditions") {
  struct Case {
    const char* pattern;
    int positions;  // 0: not served
    int max_width;  // 0: no bound
  };
  const Case cases[] = {
      {"a[ab]{20}c", 22, 22},
      {"(a)(b|cd)e", 5, 4},
      {"(?:ab|c)d?x{2,3}", 7, 6},
      {"[ab]{64}", 64, 64},
      {"\\xFF\\xFE", 4, 4},  // UTF-8 runes of two bytes each
      {"[ab]{65}", 0, 0},    // more positions than a word holds
      {"a+b", 2, 0},         // a loop: no bound on the match
      {"ab*", 2, 0},
      {"(?:ab|c)+", 3, 0},
      {"[ab]*c", 2, 0},

      {"a?", 0, 0},          // matches the empty text
      {"a|", 0, 0},
      {"\\bab", 0, 0},       // an empty-width condition
      {"a$|b", 0, 0},
      {"^ab", 0, 0},         // anchored programs take the anchored paths
      {"ab$", 0, 0},
      {"[^\\x00-\\x{10FFFF}]", 0, 0},  // matches nothing
  };
  for (const Case& c : cases) {
    CAPTURE(c.pattern);
    std::unique_ptr<Prog> prog = Compile(c.pattern);
    std::unique_ptr<PositionScanner> s = PositionScanner::Build(prog.get());
    REQUIRE_EQ(s != nullptr, c.positions > 0);
    if (s == nullptr) continue;
    EXPECT_EQ(s->positions(), c.positions);
    EXPECT_EQ(s->max_width(), c.max_width);
  }
}

// Seeded patterns: literals, classes, any character (several bytes in UTF-8), case folding,
// groups, alternations and repetitions, greedy and lazy, bounded and (on request) not. Some are
// nullable or too large, and are not served.
class BoundedPatterns {
 public:
  // With `loops`, repetitions without an upper bound too.
  BoundedPatterns(uint32_t seed, bool loops) : rng_(seed), loops_(loops) {}

  std::string Pattern() { return (Pick(5) == 0 ? "(?i)" : "") + Alternation(2); }

  std::string Text(int max_size) {
    static const char* const kAlphabet[] = {"a", "b", "c", "x", "A", "1", "_", " ", "\n",
                                            "\xC3\xA9", "B", "a", "b"};
    std::string t;
    int n = Pick(max_size + 1);
    while (static_cast<int>(t.size()) < n) t += kAlphabet[Pick(13)];
    return t;
  }

  int Pick(int n) { return static_cast<int>(rng_() % n); }

 private:
  std::string Alternation(int depth) {
    int n = depth > 0 ? 1 + Pick(3) : 1;
    std::string s;
    for (int i = 0; i < n; i++) s += (i > 0 ? "|" : "") + Concatenation(depth);
    return s;
  }

  std::string Concatenation(int depth) {
    int n = 1 + Pick(3);
    std::string s;
    for (int i = 0; i < n; i++) s += Piece(depth);
    return s;
  }

  std::string Piece(int depth) {
    std::string s = Atom(depth);
    static const char* const kRepeats[] = {"",  "",   "",    "",      "",      "",  "",
                                           "?", "??", "{2}", "{1,3}", "{0,2}", "{2,4}?"};
    static const char* const kLoops[] = {"*", "+", "+?", "{2,}"};
    if (loops_ && Pick(8) == 0) return s + kLoops[Pick(4)];
    return s + kRepeats[Pick(13)];
  }

  std::string Atom(int depth) {
    static const char* const kSolid[] = {"a",  "b",     "c",    "x",      "A",    "_",
                                         "1",  " ",     "\\n",  ".",      "[ab]", "[^a]",
                                         "\\d", "\\w",  "\\W",  "\xC3\xA9", "[a-c]", "(?s:.)"};
    int k = Pick(8);
    if (k < 6 || depth == 0) return kSolid[Pick(18)];
    return (k == 6 ? "(" : "(?:") + Alternation(depth - 1) + ")";
  }

  std::mt19937 rng_;
  bool loops_;
};

// The end of the earliest-ending match in text, by the NFA: the shortest prefix of text in which
// an unanchored search finds a match.
long EarliestEndByNFA(Prog* prog, std::string_view text, std::string_view context) {
  for (size_t e = 0; e <= text.size(); e++) {
    if (prog->SearchNFA(text.substr(0, e), context, Prog::kUnanchored, Prog::kFirstMatch,
                        nullptr, 0)) {
      return static_cast<long>(text.data() - context.data() + e);
    }
  }
  return -1;
}

constexpr int kPatterns = testing_util::kSanitizerBuild ? 150 : 600;
constexpr int kTextsPerPattern = 25;

TEST_CASE("The position scanner finds where the first match ends, as the NFA does") {
  BoundedPatterns gen(20261216, true);
  int served = 0;
  int unbounded = 0;
  int matched = 0;
  int compared = 0;
  for (int i = 0; i < kPatterns; i++) {
    std::string pattern = gen.Pattern();
    CAPTURE(pattern);
    std::unique_ptr<Prog> prog = Compile(pattern);
    std::unique_ptr<PositionScanner> s = PositionScanner::Build(prog.get());
    if (s == nullptr) continue;
    served++;
    unbounded += !s->bounded();
    for (int j = 0; j < kTextsPerPattern; j++) {
      std::string context = gen.Text(40);
      size_t begin = gen.Pick(static_cast<int>(context.size()) + 1);
      size_t end = begin + gen.Pick(static_cast<int>(context.size() - begin) + 1);
      std::string_view text = std::string_view(context).substr(begin, end - begin);
      CAPTURE(context);
      CAPTURE(begin);
      CAPTURE(end);
      const char* got = s->EarliestEnd(text);
      long want = EarliestEndByNFA(prog.get(), text, context);
      REQUIRE_EQ(got == nullptr ? -1 : got - context.data(), want);
      compared++;
      if (got == nullptr) continue;
      matched++;
      if (!s->bounded()) continue;
      // The window holds the leftmost match and no more than twice the widest match.
      std::string_view window = s->Window(text, got);
      std::string_view m;
      REQUIRE(prog->SearchNFA(text, context, Prog::kUnanchored, Prog::kLongestMatch, &m, 1));
      EXPECT_GE(m.data(), window.data());
      EXPECT_LE(m.data() + m.size(), window.data() + window.size());
      EXPECT_LE(window.size(), static_cast<size_t>(2 * s->max_width()));
    }
  }
  EXPECT_GT(served, kPatterns / 2);
  EXPECT_GT(unbounded, served / 10);
  EXPECT_GT(matched, compared / 5);
  EXPECT_GT(compared - matched, compared / 5);
}

int dfa_failures = 0;
void CountFailure(const hooks::DFASearchFailure&) { dfa_failures++; }

// Offsets of the views from the context's start, "-" for a null one; "no match" when none.
std::string Offsets(std::string_view context, bool matched, const std::vector<std::string_view>& m) {
  if (!matched) return "no match";
  std::string out;
  for (const std::string_view& v : m) {
    out += v.data() == nullptr ? std::string("-")
                               : std::to_string(v.data() - context.data()) + "-" +
                                     std::to_string(v.data() + v.size() - context.data());
    out += ' ';
  }
  return out;
}

TEST_CASE("Rex searches through the position scanner agree with the NFA on every query") {
  BoundedPatterns gen(20261217, true);
  hooks::SetDFASearchFailureHookForTesting(CountFailure);
  int served = 0;
  int unbounded = 0;
  int handed_over = 0;  // bounded patterns whose DFA gave up (on their first search, mostly)
  int compared = 0;
  int matched = 0;
  for (int i = 0; i < kPatterns; i++) {
    std::string pattern = gen.Pattern();
    CAPTURE(pattern);
    for (bool longest : {false, true}) {
      CAPTURE(longest);
      // A budget too small for any DFA: the first unanchored search gives up and hands the
      // pattern to the scanner when it serves the pattern.
      Rex::Options options;
      options.set_max_memory(6 << 10);
      options.set_report_errors(false);
      options.set_leftmost_longest(longest);
      Rex re(pattern, options);
      if (!re.ok()) continue;
      std::unique_ptr<PositionScanner> s = PositionScanner::Build(re.forward_prog());
      if (s == nullptr) continue;
      served++;
      unbounded += !s->bounded();
      dfa_failures = 0;
      int searches_for_the_match = 0;
      const Prog::MatchKind kind = longest ? Prog::kLongestMatch : Prog::kFirstMatch;
      const int ngroups = re.NumberOfCapturingGroups();
      for (int j = 0; j < kTextsPerPattern; j++) {
        // Texts several times longer than the widest match, so that windows are smaller.
        std::string context = gen.Text(120);
        size_t begin = gen.Pick(4) == 0 ? gen.Pick(static_cast<int>(context.size()) + 1) : 0;
        size_t end = gen.Pick(4) == 0
                         ? begin + gen.Pick(static_cast<int>(context.size() - begin) + 1)
                         : context.size();
        std::string_view text = std::string_view(context).substr(begin, end - begin);
        CAPTURE(context);
        CAPTURE(begin);
        CAPTURE(end);
        for (int n : {0, 1, ngroups + 1, ngroups + 2}) {
          CAPTURE(n);
          std::vector<std::string_view> want(n);
          bool nfa = re.forward_prog()->SearchNFA(text, context, Prog::kUnanchored, kind,
                                                  want.data(), std::min(n, ngroups + 1));
          std::vector<std::string_view> got(n);
          bool ours = re.Match(context, begin, end, Rex::kAnchorNone, got.data(), n);
          REQUIRE_EQ(Offsets(context, ours, got), Offsets(context, nfa, want));
          searches_for_the_match += n > 0;
          compared++;
          matched += ours;
        }
      }
      // Once the DFA has given up, only searches for the match of a pattern without a bound on
      // its matches try it again.
      if (s->bounded()) {
        EXPECT_LE(dfa_failures, 1);
        handed_over += dfa_failures;
      } else {
        EXPECT_LE(dfa_failures, 1 + searches_for_the_match);
      }
    }
  }
  hooks::SetDFASearchFailureHookForTesting(nullptr);
  EXPECT_GT(served, kPatterns / 2);
  EXPECT_GT(unbounded, served / 10);
  EXPECT_GT(handed_over, (served - unbounded) * 3 / 4);
  EXPECT_GT(matched, compared / 5);
  EXPECT_GT(compared - matched, compared / 5);
}

}  // namespace
}  // namespace rex
