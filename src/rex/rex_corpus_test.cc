// Over generated patterns and texts: Rex finds the same match and the same submatches as PCRE2,
// leftmost-first, for searches anywhere in the text and for matches of the whole text, through
// each path it takes (the DFAs with the default budget, a budget so small that they fail or
// thrash and hand over to the other engines, and the reduced footprint without DFAs); so does
// each matching engine run on its own (the NFA, the bit-state matcher, and the one-pass matcher
// for whole-text matches of one-pass programs with at most five submatches).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/commandlineflags.h"
#include "rex/hooks.h"
#include "rex/internal/corpus.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "rex/rex.h"
#include "testing/test.h"

VORNEL_DECLARE_bool(rex_reduced_footprint);

namespace {

using rex::testing_util::CorpusGenerator;
using rex::testing_util::Pcre2Matcher;
using rex::Prog;

// Start and end offsets of every view, -1 for a null one.
std::vector<long> Offsets(std::string_view text, const std::vector<std::string_view>& m) {
  std::vector<long> out;
  for (const std::string_view& s : m) {
    out.push_back(s.data() == nullptr ? -1 : s.data() - text.data());
    out.push_back(s.data() == nullptr ? -1 : s.data() + s.size() - text.data());
  }
  return out;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Rex searches at every byte, PCRE2 at every character: an empty-width condition such as \B also
// holds between the two bytes of "é", where PCRE2 never looks. A match of ours that starts inside
// a character is searched again from the next character, which gives the match PCRE2 reports.
// search(start, whole) searches text from start on into m.
typedef std::function<bool(size_t start, bool whole)> SearchFrom;

bool SearchAtCharacters(const SearchFrom& search, const std::string& text, bool whole,
                        std::vector<std::string_view>* m) {
  size_t start = 0;
  for (;;) {
    bool matched = search(start, whole);
    if (!matched || whole) return matched;
    size_t s = (*m)[0].data() - text.data();
    if (s >= text.size() || !IsContinuationByte(text[s])) return true;
    start = s + 1;
    while (start < text.size() && IsContinuationByte(text[start])) start++;
  }
}

constexpr int kPatterns = rex::testing_util::kSanitizerBuild ? 500 : 2000;

int dfa_failures = 0;
void CountFailure(const rex::hooks::DFASearchFailure&) { dfa_failures++; }

TEST_CASE("Rex agrees with PCRE2 on matches and submatches of generated patterns") {
  CorpusGenerator gen(20261215);
  int matches = 0;
  int compared = 0;
  int engine_compared[3] = {};
  int tiny_ok = 0;
  rex::hooks::SetDFASearchFailureHookForTesting(CountFailure);
  auto w_anchor = [](bool whole) { return whole ? Rex::kAnchorBoth : Rex::kAnchorNone; };
  for (int i = 0; i < kPatterns; i++) {
    std::string pattern = gen.Pattern();
    CAPTURE(pattern);
    Rex re(pattern);
    REQUIRE(re.ok());
    Rex::Options tiny_options;
    tiny_options.set_max_memory(6 << 10);
    tiny_options.set_report_errors(false);
    Rex tiny(pattern, tiny_options);
    FLAGS_rex_reduced_footprint = true;
    Rex reduced(pattern);
    FLAGS_rex_reduced_footprint = false;
    REQUIRE(reduced.ok());
    tiny_ok += tiny.ok();
    Pcre2Matcher pcre(pattern);
    REQUIRE(pcre.ok());
    int ngroups = re.NumberOfCapturingGroups();
    REQUIRE_EQ(ngroups, pcre.CaptureCount());
    rex::RegexpStatus status;
    rex::Regexp* tree = rex::Regexp::Parse(
        pattern, static_cast<rex::Regexp::ParseFlags>(Rex::Options().ParseFlags()), &status);
    REQUIRE(tree != nullptr);
    std::unique_ptr<Prog> prog(tree->CompileToProg(int64_t{8} << 20));
    tree->Decref();
    REQUIRE(prog != nullptr);
    const bool one_pass = prog->IsOnePass();
    for (int j = 0; j < 40; j++) {
      std::string text = gen.Text();
      CAPTURE(text);
      for (bool whole : {false, true}) {
        CAPTURE(whole);
        std::vector<long> want;
        int rc = pcre.Search(text, whole, &want);
        REQUIRE_NE(rc, -1);
        std::vector<std::string_view> m(ngroups + 1);
        const int nm = static_cast<int>(m.size());
        bool matched = SearchAtCharacters(
            [&](size_t start, bool w) {
              return re.Match(text, start, text.size(), w ? Rex::kAnchorBoth : Rex::kAnchorNone,
                              m.data(), nm);
            },
            text, whole, &m);
        REQUIRE_EQ(matched, rc == 1);
        if (matched) {
          EXPECT_EQ(Offsets(text, m), want);
          matches++;
        }
        compared++;

        // The same through the other paths.
        for (int path = 0; path < 2; path++) {
          const Rex& other = path == 0 ? tiny : reduced;
          if (!other.ok()) continue;
          CAPTURE(path);
          FLAGS_rex_reduced_footprint = path == 1;
          bool other_matched = SearchAtCharacters(
              [&](size_t start, bool w) {
                return other.Match(text, start, text.size(),
                                   w ? Rex::kAnchorBoth : Rex::kAnchorNone, m.data(), nm);
              },
              text, whole, &m);
          FLAGS_rex_reduced_footprint = false;
          REQUIRE_EQ(other_matched, rc == 1);
          if (other_matched) EXPECT_EQ(Offsets(text, m), want);
          // Whether there is a match at all, without submatches (the earliest-match search).
          EXPECT_EQ(other.Match(text, 0, text.size(), w_anchor(whole), nullptr, 0),
                    re.Match(text, 0, text.size(), w_anchor(whole), nullptr, 0));
        }

        // Each engine on its own, over the same text as its context.
        auto engine_search = [&](auto method) {
          return [&, method](size_t start, bool w) {
            std::string_view sub = std::string_view(text).substr(start);
            return ((*prog).*method)(sub, text, Prog::kUnanchored,
                                     w ? Prog::kFullMatch : Prog::kFirstMatch, m.data(), nm);
          };
        };
        struct Engine {
          const char* name;
          bool usable;
          SearchFrom search;
        };
        const Engine engines[] = {
            {"NFA", true, engine_search(&Prog::SearchNFA)},
            {"bit-state", prog->can_bit_state() && text.size() <= prog->bit_state_text_max_size(),
             engine_search(&Prog::SearchBitState)},
            {"one-pass", whole && one_pass && nm <= 5, engine_search(&Prog::SearchOnePass)},
        };
        for (const Engine& e : engines) {
          if (!e.usable) continue;
          CAPTURE(std::string(e.name));
          bool engine_matched = SearchAtCharacters(e.search, text, whole, &m);
          REQUIRE_EQ(engine_matched, rc == 1);
          if (engine_matched) EXPECT_EQ(Offsets(text, m), want);
          engine_compared[e.name[0] == 'N' ? 0 : e.name[0] == 'b' ? 1 : 2]++;
        }
      }
    }
  }
  EXPECT_EQ(compared, kPatterns * 40 * 2);
  EXPECT_EQ(engine_compared[0], compared);
  EXPECT_GT(engine_compared[1], compared * 9 / 10);
  EXPECT_GT(engine_compared[2], kPatterns * 40 / 20);
  rex::hooks::SetDFASearchFailureHookForTesting(nullptr);
  EXPECT_GT(tiny_ok, kPatterns * 9 / 10);
  // The tiny budget must make DFAs give up, so that the hand-over is compared too.
  EXPECT_GT(dfa_failures, kPatterns);
  // The corpus must exercise matches, not only failures.
  EXPECT_GT(matches, compared / 10);
}

}  // namespace
