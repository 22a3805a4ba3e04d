// Over generated patterns and texts: the one-pass matcher (anchored, for one-pass programs) and
// the bit-state matcher (within its text limit) find the same match and every submatch as the NFA,
// in first-match, longest and full-match kinds.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rex/internal/corpus.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "rex/rex.h"
#include "testing/test.h"

namespace rex {
namespace {

using testing_util::CorpusGenerator;

// Start and end offsets of every view, -1 for a null one; empty when there is no match.
std::vector<long> EngineOffsets(std::string_view text, bool matched,
                          const std::vector<std::string_view>& m) {
  std::vector<long> out;
  if (!matched) return out;
  for (const std::string_view& s : m) {
    out.push_back(s.data() == nullptr ? -1 : s.data() - text.data());
    out.push_back(s.data() == nullptr ? -1 : s.data() + s.size() - text.data());
  }
  return out;
}

constexpr int kPatterns = testing_util::kSanitizerBuild ? 400 : 2000;
constexpr int kTexts = 30;

TEST_CASE("One-pass and bit-state agree with the NFA on generated patterns and texts") {
  CorpusGenerator gen(20261216);
  const Prog::MatchKind kinds[] = {Prog::kFirstMatch, Prog::kLongestMatch, Prog::kFullMatch};
  long onepass_compared = 0;
  long bitstate_compared = 0;
  long matches = 0;
  int onepass_programs = 0;
  for (int i = 0; i < kPatterns; i++) {
    std::string pattern = gen.Pattern();
    CAPTURE(pattern);
    RegexpStatus status;
    Regexp* re = Regexp::Parse(
        pattern, static_cast<Regexp::ParseFlags>(Rex::Options().ParseFlags()), &status);
    REQUIRE(re != nullptr);
    const int ngroups = re->NumCaptures();
    std::unique_ptr<Prog> prog(re->CompileToProg(int64_t{8} << 20));
    re->Decref();
    REQUIRE(prog != nullptr);
    const bool one_pass = prog->IsOnePass();
    onepass_programs += one_pass;
    for (int j = 0; j < kTexts; j++) {
      // Texts within a wider context, so that anchors and boundaries see the outside bytes.
      std::string context = gen.Text() + gen.Text();
      size_t cut = context.size() / 3;
      std::string_view whole(context);
      for (std::string_view text : {whole, whole.substr(cut)}) {
        CAPTURE(text);
        for (Prog::MatchKind kind : kinds) {
          CAPTURE(kind);
          for (Prog::Anchor anchor : {Prog::kUnanchored, Prog::kAnchored}) {
            CAPTURE(anchor);
            const int nsub = ngroups + 1;
            std::vector<std::string_view> want(nsub);
            bool nfa = prog->SearchNFA(text, whole, anchor, kind, want.data(), nsub);
            std::vector<long> expected = EngineOffsets(text, nfa, want);
            matches += nfa;

            if (prog->can_bit_state() && text.size() <= prog->bit_state_text_max_size()) {
              std::vector<std::string_view> got(nsub);
              bool b = prog->SearchBitState(text, whole, anchor, kind, got.data(), nsub);
              EXPECT_EQ(EngineOffsets(text, b, got), expected);
              EXPECT_EQ(prog->SearchBitState(text, whole, anchor, kind, nullptr, 0), nfa);
              bitstate_compared++;
            }
            if (one_pass && (anchor == Prog::kAnchored || kind == Prog::kFullMatch)) {
              const int n = nsub < 5 ? nsub : 5;
              std::vector<std::string_view> got(n);
              bool o = prog->SearchOnePass(text, whole, anchor, kind, got.data(), n);
              want.resize(n);
              EXPECT_EQ(EngineOffsets(text, o, got), EngineOffsets(text, nfa, want));
              EXPECT_EQ(prog->SearchOnePass(text, whole, anchor, kind, nullptr, 0), nfa);
              onepass_compared++;
            }
          }
        }
      }
    }
  }
  MESSAGE("one-pass programs ", onepass_programs, ", comparisons ", onepass_compared,
          "; bit-state comparisons ", bitstate_compared, "; matches ", matches);
  // The corpus must exercise both engines and matches, not only failures.
  EXPECT_GT(onepass_programs, kPatterns / 20);
  EXPECT_GT(bitstate_compared, kPatterns * kTexts * 2 * 3 * 2 * 9 / 10);
  EXPECT_GT(matches, bitstate_compared / 10);
}

}  // namespace
}  // namespace rex
