// Seeded random patterns, built from the grammar or from raw bytes, in UTF-8 and Latin-1, on
// random texts: nothing crashes, and the NFA, the DFA (whether and where a match ends, and where
// it starts through the reverse program), the one-pass matcher (when it applies) and the
// bit-state matcher (within its limit) agree in first-match, longest and full-match kinds.
//
// REX_FUZZ_ROUNDS in the environment sets the number of patterns of each sort (default 3000, 600
// under a sanitizer).
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "rex/internal/corpus.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "testing/test.h"

namespace rex {
namespace {

std::vector<long> Offsets(std::string_view context, bool matched,
                          const std::vector<std::string_view>& m) {
  std::vector<long> out;
  if (!matched) return out;
  for (const std::string_view& s : m) {
    out.push_back(s.data() == nullptr ? -1 : s.data() - context.data());
    out.push_back(s.data() == nullptr ? -1 : s.data() + s.size() - context.data());
  }
  return out;
}

int Rounds() {
  const char* s = std::getenv("REX_FUZZ_ROUNDS");
  int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : testing_util::kSanitizerBuild ? 600 : 3000;
}

// A pattern of raw bytes, mostly the syntax's own.
std::string RawPattern(std::mt19937& rng) {
  static const char* const kPieces[] = {"a", "b", "(", ")", "|", "*", "+", "?", "[", "]", "^",
                                        "$", "\\", ".", "{", "}", "-", "2", ",", "\n", "\xc3",
                                        "\xa9", "\xff", "\\b", "\\w", "(?i)", "(?s)", "(?m)",
                                        "\\pL", "\x80", "\\z", "\\x{e9}"};
  std::string p;
  int n = 1 + static_cast<int>(rng() % 10);
  for (int i = 0; i < n; i++) p += kPieces[rng() % (sizeof(kPieces) / sizeof(kPieces[0]))];
  return p;
}

// A text of the generator's alphabet or of any bytes.
std::string RandomText(std::mt19937& rng, testing_util::CorpusGenerator& gen) {
  if (rng() % 2 == 0) return gen.Text() + gen.Text();
  static const char kBytes[] = "aAbB_1 \n-\xc3\xa9\xff\x80.";
  std::string t;
  int n = static_cast<int>(rng() % 24);
  for (int i = 0; i < n; i++) t += kBytes[rng() % (sizeof(kBytes) - 1)];
  return t;
}

struct Counts {
  long compared = 0;
  long matched = 0;
  long dfa_start = 0;
  long onepass = 0;
  long bitstate = 0;
};

// Runs every engine of the pattern's programs over the texts and compares them with the NFA.
void CheckPattern(const std::string& pattern, Regexp::ParseFlags flags,
                  const std::vector<std::string>& contexts, Counts* counts) {
  RegexpStatus status;
  Regexp* re = Regexp::Parse(pattern, flags, &status);
  if (re == nullptr) return;
  const int nsub = re->NumCaptures() + 1;
  std::unique_ptr<Prog> prog(re->CompileToProg(int64_t{4} << 20));
  std::unique_ptr<Prog> rprog(re->CompileToReverseProg(int64_t{4} << 20));
  re->Decref();
  if (prog == nullptr || rprog == nullptr) return;
  const bool one_pass = prog->IsOnePass();

  for (const std::string& c : contexts) {
    std::string_view context(c);
    for (std::string_view text : {context, context.substr(context.size() / 3)}) {
      for (Prog::MatchKind kind : {Prog::kFirstMatch, Prog::kLongestMatch, Prog::kFullMatch}) {
        std::string where = std::to_string(kind) + " in [" + c + "] from " +
                            std::to_string(text.data() - context.data());
        CAPTURE(where);
        std::vector<std::string_view> want(nsub);
        bool nfa = prog->SearchNFA(text, context, Prog::kUnanchored, kind, want.data(), nsub);
        std::vector<long> expected = Offsets(context, nfa, want);
        counts->compared++;
        counts->matched += nfa;

        // The forward DFA: whether, and where the match ends.
        bool failed = true;
        std::string_view m;
        bool dfa = prog->SearchDFA(text, context, Prog::kUnanchored, kind, &m, &failed, nullptr);
        REQUIRE_FALSE(failed);
        REQUIRE_EQ(dfa, nfa);
        EXPECT_EQ(prog->SearchDFA(text, context, Prog::kUnanchored, kind, nullptr, &failed,
                                  nullptr),
                  nfa);
        if (nfa) {
          EXPECT_EQ(m.data() + m.size(), want[0].data() + want[0].size());
          // The reverse program from the end back finds the leftmost start.
          std::string_view r;
          bool back = rprog->SearchDFA(m, context, Prog::kAnchored, Prog::kLongestMatch, &r,
                                       &failed, nullptr);
          REQUIRE_FALSE(failed);
          REQUIRE(back);
          EXPECT_EQ(r.data(), want[0].data());
          counts->dfa_start++;
        }

        if (prog->can_bit_state() && text.size() <= prog->bit_state_text_max_size()) {
          std::vector<std::string_view> got(nsub);
          bool b = prog->SearchBitState(text, context, Prog::kUnanchored, kind, got.data(), nsub);
          EXPECT_EQ(Offsets(context, b, got), expected);
          counts->bitstate++;
        }
        if (one_pass) {
          const int n = nsub < 5 ? nsub : 5;
          std::vector<std::string_view> anchored(n);
          bool a = prog->SearchNFA(text, context, Prog::kAnchored, kind, anchored.data(), n);
          std::vector<std::string_view> got(n);
          bool o = prog->SearchOnePass(text, context, Prog::kAnchored, kind, got.data(), n);
          EXPECT_EQ(Offsets(context, o, got), Offsets(context, a, anchored));
          counts->onepass++;
        }
      }
    }
  }
}

TEST_CASE("Random patterns on random texts: every engine agrees with the NFA") {
  const int rounds = Rounds();
  testing_util::CorpusGenerator gen(20261217);
  std::mt19937 rng(20261217);
  const Regexp::ParseFlags perl = Regexp::kParsePerlLike;
  const Regexp::ParseFlags latin1 = static_cast<Regexp::ParseFlags>(perl | Regexp::kParseLatin1);
  Counts grammar;
  Counts raw;
  for (int i = 0; i < rounds; i++) {
    std::vector<std::string> contexts;
    for (int j = 0; j < 6; j++) contexts.push_back(RandomText(rng, gen));
    std::string pattern = gen.Pattern();
    CAPTURE(pattern);
    CheckPattern(pattern, i % 2 == 0 ? perl : latin1, contexts, &grammar);
    std::string bytes = RawPattern(rng);
    CAPTURE(bytes);
    CheckPattern(bytes, i % 2 == 0 ? perl : latin1, contexts, &raw);
  }
  MESSAGE("grammar: compared ", grammar.compared, ", matched ", grammar.matched, ", one-pass ",
          grammar.onepass, "; raw: compared ", raw.compared, ", matched ", raw.matched);
  // Both sorts must reach the engines and find matches, and each engine must take part.
  EXPECT_GT(grammar.matched, grammar.compared / 10);
  EXPECT_GT(raw.matched, raw.compared / 20);
  EXPECT_GT(grammar.dfa_start + raw.dfa_start, 0);
  EXPECT_GT(grammar.onepass, grammar.compared / 50);
  EXPECT_GT(grammar.bitstate, grammar.compared / 2);
}

}  // namespace
}  // namespace rex
