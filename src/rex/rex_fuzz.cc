// Fuzz target: the pattern parser, with the matching engines checked against each other.
//
// Input: one byte of parse options, the pattern up to the first newline, then the text. A pattern
// that parses must print to a pattern that parses again; its program's engines (the lazy DFA
// forward and reversed, bit-state, one-pass) must find what the NFA finds, submatches included.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "rex/position_scan.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "rex/rex.h"

namespace {

using rex::Prog;
using rex::Regexp;

constexpr size_t kRexFuzzMaxPatternBytes = 256;
constexpr size_t kRexFuzzMaxTextBytes = 512;
constexpr int64_t kRexFuzzProgramBytes = int64_t{1} << 20;

// Offsets of every submatch from the context's start, -1 for a missing one; empty for no match.
std::vector<long> RexFuzzOffsets(std::string_view context, bool matched,
                                 const std::vector<std::string_view>& m) {
  std::vector<long> out;
  if (!matched) return out;
  for (const std::string_view& s : m) {
    out.push_back(s.data() == nullptr ? -1 : s.data() - context.data());
    out.push_back(s.data() == nullptr ? -1 : s.data() + s.size() - context.data());
  }
  return out;
}

void CompareEngines(Prog* prog, Prog* rprog, int nsub, std::string_view text,
                    std::string_view context) {
  const bool one_pass = prog->IsOnePass();
  const std::unique_ptr<rex::PositionScanner> scanner = rex::PositionScanner::Build(prog);
  for (Prog::MatchKind kind : {Prog::kFirstMatch, Prog::kLongestMatch, Prog::kFullMatch}) {
    std::vector<std::string_view> want(nsub);
    const bool nfa = prog->SearchNFA(text, context, Prog::kUnanchored, kind, want.data(), nsub);
    const std::vector<long> expected = RexFuzzOffsets(context, nfa, want);

    bool failed = false;
    std::string_view m;
    const bool dfa = prog->SearchDFA(text, context, Prog::kUnanchored, kind, &m, &failed, nullptr);
    if (!failed) {
      CHECK(dfa == nfa) << "kind " << kind;
      if (nfa) {
        CHECK(m.data() + m.size() == want[0].data() + want[0].size()) << "kind " << kind;
        std::string_view r;
        const bool back = rprog->SearchDFA(m, context, Prog::kAnchored, Prog::kLongestMatch, &r,
                                           &failed, nullptr);
        if (!failed) CHECK(back && r.data() == want[0].data()) << "kind " << kind;
      }
    }
    if (scanner != nullptr && kind != Prog::kFullMatch) {
      const char* end = scanner->EarliestEnd(text);
      CHECK((end != nullptr) == nfa) << "position scanner, kind " << kind;
      if (nfa) {
        std::vector<std::string_view> got(nsub);
        const bool w = prog->SearchNFA(scanner->Window(text, end), context, Prog::kUnanchored,
                                       kind, got.data(), nsub);
        CHECK(RexFuzzOffsets(context, w, got) == expected) << "scanner window, kind " << kind;
      }
    }
    if (prog->can_bit_state() && text.size() <= prog->bit_state_text_max_size()) {
      std::vector<std::string_view> got(nsub);
      const bool b =
          prog->SearchBitState(text, context, Prog::kUnanchored, kind, got.data(), nsub);
      CHECK(RexFuzzOffsets(context, b, got) == expected) << "bit-state, kind " << kind;
    }
    if (one_pass) {
      const int n = nsub < 5 ? nsub : 5;
      std::vector<std::string_view> anchored_want(n), got(n);
      const bool a =
          prog->SearchNFA(text, context, Prog::kAnchored, kind, anchored_want.data(), n);
      const bool o = prog->SearchOnePass(text, context, Prog::kAnchored, kind, got.data(), n);
      CHECK(RexFuzzOffsets(context, o, got) == RexFuzzOffsets(context, a, anchored_want))
          << "one-pass, kind " << kind;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t newline = input.find('\n');
  const std::string pattern(input.substr(0, newline));
  const std::string context(newline == std::string_view::npos ? std::string_view()
                                                               : input.substr(newline + 1));
  if (pattern.size() > kRexFuzzMaxPatternBytes || context.size() > kRexFuzzMaxTextBytes) return 0;

  // The options byte toggles the low parse flags over the pattern object's defaults.
  const auto flags = static_cast<Regexp::ParseFlags>(::Rex::Options().ParseFlags() ^ data[0]);
  rex::RegexpStatus status;
  Regexp* re = Regexp::Parse(pattern, flags, &status);
  if (re == nullptr) return 0;
  // The printed form is a Perl-like pattern in UTF-8 whatever the flags it was parsed with (an
  // empty class prints as [^\x00-\x{10ffff}] even for Latin-1).
  const std::string printed = re->ToString();
  const int reparse_flags =
      (flags & ~(Regexp::kParseLiteral | Regexp::kParseLatin1)) | Regexp::kParsePerlLike;
  Regexp* again =
      Regexp::Parse(printed, static_cast<Regexp::ParseFlags>(reparse_flags), &status);
  CHECK(again != nullptr) << "'" << pattern << "' printed as '" << printed << "'";
  again->Decref();

  const int nsub = re->NumCaptures() + 1;
  std::unique_ptr<Prog> prog(re->CompileToProg(kRexFuzzProgramBytes));
  std::unique_ptr<Prog> rprog(re->CompileToReverseProg(kRexFuzzProgramBytes));
  re->Decref();
  if (prog == nullptr || rprog == nullptr) return 0;
  const std::string_view whole(context);
  CompareEngines(prog.get(), rprog.get(), nsub, whole, whole);
  CompareEngines(prog.get(), rprog.get(), nsub, whole.substr(whole.size() / 3), whole);
  return 0;
}
