// Over generated patterns: the compiled programs agree with PCRE2 on whole-text matches, their
// byte classes are sound and their hints are right.
#include <memory>
#include <string>
#include <vector>

#include "rex/internal/corpus.h"
#include "rex/internal/prog_sim.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "testing/test.h"

namespace rex {
namespace {

using testing_util::CorpusGenerator;
using testing_util::NaiveHint;
using testing_util::Pcre2Matcher;
using testing_util::ProgSim;

// Two bytes of one class must be treated alike by every range and every condition. Adjacent
// ranges of one list with the same successor may share a class (either byte leads to the same
// place), so such a run counts as one range.
void CheckByteClasses(Prog* prog) {
  bool line = false;
  bool word = false;
  for (int id = 0; id < prog->size(); id++) {
    Prog::Inst* ip = prog->inst(id);
    if (ip->opcode() != kInstEmptyWidth) continue;
    line = line || (ip->empty() & (kEmptyBeginLine | kEmptyEndLine));
    word = word || (ip->empty() & (kEmptyWordBoundary | kEmptyNonWordBoundary));
  }
  std::vector<std::string> signature_of_class(prog->bytemap_range());
  std::vector<bool> seen(prog->bytemap_range(), false);
  for (int c = 0; c < 256; c++) {
    std::string sig;
    bool run_matches = false;
    for (int id = 0; id < prog->size(); id++) {
      Prog::Inst* ip = prog->inst(id);
      if (ip->opcode() != kInstByteRange) continue;
      run_matches = run_matches || ip->Matches(c);
      Prog::Inst* next = prog->inst(id + 1);
      bool run_goes_on = !ip->last() && id + 1 < prog->size() &&
                         next->opcode() == kInstByteRange && next->out() == ip->out();
      if (run_goes_on) continue;
      sig += run_matches ? '1' : '0';
      run_matches = false;
    }
    if (line) sig += c == '\n' ? 'n' : '-';
    if (word) sig += IsWordChar(static_cast<uint8_t>(c)) ? 'w' : '-';
    int k = prog->bytemap()[c];
    REQUIRE_LT(k, prog->bytemap_range());
    if (!seen[k]) {
      seen[k] = true;
      signature_of_class[k] = sig;
    } else {
      CAPTURE(c);
      EXPECT_EQ(signature_of_class[k], sig);
    }
  }
}

void CheckHints(Prog* prog) {
  for (int id = 0; id < prog->size(); id++) {
    if (prog->inst(id)->opcode() != kInstByteRange) continue;
    CAPTURE(id);
    EXPECT_EQ(prog->inst(id)->hint(), NaiveHint(prog, id));
  }
}

TEST_CASE("Generated patterns match whole texts exactly when PCRE2 does") {
  CorpusGenerator gen(20261214);
  int compared = 0;
  for (int i = 0; i < 400; i++) {
    std::string pattern = gen.Pattern();
    CAPTURE(pattern);
    RegexpStatus status;
    Regexp* re = Regexp::Parse(pattern, Regexp::kParsePerlLike, &status);
    REQUIRE(re != nullptr);
    std::unique_ptr<Prog> fwd(re->CompileToProg(0));
    std::unique_ptr<Prog> rev(re->CompileToReverseProg(0));
    re->Decref();
    REQUIRE(fwd != nullptr);
    REQUIRE(rev != nullptr);
    Pcre2Matcher pcre(pattern);
    REQUIRE(pcre.ok());

    CheckByteClasses(fwd.get());
    CheckByteClasses(rev.get());
    CheckHints(fwd.get());
    CheckHints(rev.get());

    ProgSim fsim(fwd.get());
    ProgSim rsim(rev.get());
    for (int j = 0; j < 40; j++) {
      std::string text = gen.Text();
      CAPTURE(text);
      int want = pcre.FullMatch(text);
      REQUIRE_NE(want, -1);
      EXPECT_EQ(fsim.FullMatch(text), want == 1);
      EXPECT_EQ(rsim.FullMatch(text), want == 1);
      compared++;
    }
  }
  EXPECT_EQ(compared, 400 * 40);
}

}  // namespace
}  // namespace rex
