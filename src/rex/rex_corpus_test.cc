// Over generated patterns and texts: Rex finds the same match and the same submatches as PCRE2,
// leftmost-first, for searches anywhere in the text and for matches of the whole text.
#include <string>
#include <string_view>
#include <vector>

#include "rex/internal/corpus.h"
#include "rex/rex.h"
#include "testing/test.h"

namespace {

using rex::testing_util::CorpusGenerator;
using rex::testing_util::Pcre2Matcher;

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
bool SearchAtCharacters(const Rex& re, const std::string& text, bool whole,
                        std::vector<std::string_view>* m) {
  size_t start = 0;
  for (;;) {
    bool matched = re.Match(text, start, text.size(), whole ? Rex::kAnchorBoth : Rex::kAnchorNone,
                            m->data(), static_cast<int>(m->size()));
    if (!matched || whole) return matched;
    size_t s = (*m)[0].data() - text.data();
    if (s >= text.size() || !IsContinuationByte(text[s])) return true;
    start = s + 1;
    while (start < text.size() && IsContinuationByte(text[start])) start++;
  }
}

constexpr int kPatterns = 2000;

TEST_CASE("Rex agrees with PCRE2 on matches and submatches of generated patterns") {
  CorpusGenerator gen(20261215);
  int matches = 0;
  int compared = 0;
  for (int i = 0; i < kPatterns; i++) {
    std::string pattern = gen.Pattern();
    CAPTURE(pattern);
    Rex re(pattern);
    REQUIRE(re.ok());
    Pcre2Matcher pcre(pattern);
    REQUIRE(pcre.ok());
    int ngroups = re.NumberOfCapturingGroups();
    REQUIRE_EQ(ngroups, pcre.CaptureCount());
    for (int j = 0; j < 40; j++) {
      std::string text = gen.Text();
      CAPTURE(text);
      for (bool whole : {false, true}) {
        CAPTURE(whole);
        std::vector<long> want;
        int rc = pcre.Search(text, whole, &want);
        REQUIRE_NE(rc, -1);
        std::vector<std::string_view> m(ngroups + 1);
        bool matched = SearchAtCharacters(re, text, whole, &m);
        REQUIRE_EQ(matched, rc == 1);
        if (matched) {
          EXPECT_EQ(Offsets(text, m), want);
          matches++;
        }
        compared++;
      }
    }
  }
  EXPECT_EQ(compared, kPatterns * 40 * 2);
  // The corpus must exercise matches, not only failures.
  EXPECT_GT(matches, compared / 10);
}

}  // namespace
