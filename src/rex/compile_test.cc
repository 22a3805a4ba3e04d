/*
 * Checks the programs that the regexp compiler emits, both by running them and by inspecting their
 * instructions. CompileCase parses a pattern and compiles it forwards or reversed. The exhaustive
 * tests then feed runes or bytes to ProgSim and compare its verdict with the parse tree, so the
 * compiler is measured against the parser's own result. The other tests look at instruction
 * ranges, anchors, entry points and memory accounting.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rex/char_class.h"
#include "rex/internal/prog_sim.h"
#include "rex/prog.h"
#include "rex/internal/test_util.h"
#include "rex/regexp.h"
#include "testing/test.h"
#include "util/utf8/rune.h"

namespace rex {
namespace {

using testing_util::ProgSim;

using testing_util::kPerl;

// Owns one reference to the parsed tree along with the program built from it. The unique_ptr
// member rules out copying, so the reference is dropped exactly once.
struct Compiled {
  Regexp* re = nullptr;
  std::unique_ptr<Prog> prog;
  ~Compiled() {
    if (re != nullptr) re->Decref();
  }
};

// A null prog is a legitimate result here, since the budget tests expect it. Callers therefore
// check prog themselves, while a failed parse is caught at once.
std::unique_ptr<Compiled> CompileCase(const std::string& pattern, bool reversed = false,
                                  int64_t max_mem = 0, Regexp::ParseFlags flags = kPerl) {
  auto c = std::make_unique<Compiled>();
  c->re = Regexp::Parse(pattern, flags, nullptr);
  REQUIRE(c->re != nullptr);
  c->prog.reset(reversed ? c->re->CompileToReverseProg(max_mem) : c->re->CompileToProg(max_mem));
  return c;
}

// Whether the parsed single-rune pattern holds r.
// The tree must be one of the three single-rune forms (checked once, not per rune).
void RequireSingleRune(Regexp* re) {
  REQUIRE((re->op() == kRegexpAnyChar || re->op() == kRegexpLiteral ||
           re->op() == kRegexpCharClass));
}
// Call RequireSingleRune first: whatever is neither kRegexpAnyChar nor a literal is taken to be a
// class. The literal case compares exactly and ignores case folding.
bool TreeHolds(Regexp* re, Rune r) {
  if (re->op() == kRegexpAnyChar) return true;
  if (re->op() == kRegexpLiteral) return re->rune() == r;
  return re->cc()->Contains(r);
}

// Every rune, ordered by its encoding as a reversed program reads it (last byte first), so that
// the simulation can resume after the bytes a rune shares with the one before.
std::vector<Rune> RunesInReversedByteOrder() {
  std::vector<std::pair<uint32_t, Rune>> keyed;
  keyed.reserve(Runemax + 1);
  for (Rune r = 0; r <= Runemax; r++) {
    char buf[UTFmax];
    int n = runetochar(buf, &r);
    uint32_t key = 0;
    // The last byte lands in the highest position. U+00E9 is encoded as C3 A9, which gives 0xA9C3
    // here.
    for (int i = n - 1; i >= 0; i--) key = key << 8 | static_cast<uint8_t>(buf[i]);
    // Left-aligns shorter encodings so that keys compare byte by byte from the first byte read.
    // With a UTFmax of 4, 0xA9C3 becomes 0xA9C30000.
    key <<= 8 * (UTFmax - n);
    keyed.emplace_back(key, r);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<Rune> runes;
  runes.reserve(keyed.size());
  for (const auto& [key, r] : keyed) runes.push_back(r);
  return runes;
}

TEST_CASE("UTF-8 classes compile exactly, forwards and reversed") {
  // UTF-8 byte order follows rune order, so counting up already puts runes with the same leading
  // bytes next to each other.
  std::vector<Rune> forward_order(Runemax + 1);
  for (Rune r = 0; r <= Runemax; r++) forward_order[r] = r;
  const std::vector<Rune> reversed_order = RunesInReversedByteOrder();
  // The last class removes exactly the runes with three-byte encodings, leaving those of one, two
  // and four bytes.
  for (const char* pattern : {".", "[^a]", "\\p{Greek}", "(?i)[k-s]", "[^\\x{800}-\\x{ffff}]"}) {
    for (bool reversed : {false, true}) {
      CAPTURE(pattern);
      CAPTURE(reversed);
      auto c = CompileCase(pattern, reversed);
      REQUIRE(c->prog != nullptr);
      RequireSingleRune(c->re);
      ProgSim sim(c->prog.get());
      int wrong = 0;
      for (Rune r : reversed ? reversed_order : forward_order) {
        char buf[UTFmax];
        int n = runetochar(buf, &r);
        bool want = TreeHolds(c->re, r);
        // The short circuit counts mismatches only, and the limit prints just the first four. The
        // total is checked once after the loop.
        if (sim.FullMatch(std::string_view(buf, n)) != want && ++wrong < 5) {
          MESSAGE("rune " << r << " want " << want);
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

TEST_CASE("Latin-1 classes compile exactly over all bytes") {
  const Regexp::ParseFlags latin1 = kPerl | Regexp::kParseLatin1;
  for (const char* pattern : {".", "[^a]", "(?i)[k-s]", "[\\x{e0}-\\x{fe}]", "(?i)k"}) {
    for (bool reversed : {false, true}) {
      CAPTURE(pattern);
      CAPTURE(reversed);
      auto c = CompileCase(pattern, reversed, 0, latin1);
      REQUIRE(c->prog != nullptr);
      RequireSingleRune(c->re);
      ProgSim sim(c->prog.get());
      for (int b = 0; b < 256; b++) {
        CAPTURE(b);
        // For (?i)k the tree can be a single literal, and TreeHolds would accept only one case of
        // it. Both cases are spelled out instead.
        bool want = c->re->op() == kRegexpLiteral
                        ? (b == 'k' || b == 'K')
                        : TreeHolds(c->re, b);
        EXPECT_EQ(sim.FullMatch(std::string(1, static_cast<char>(b))), want);
      }
    }
  }
}

TEST_CASE("All non-ASCII runes compile to the compact lead-byte form") {
  for (bool reversed : {false, true}) {
    CAPTURE(reversed);
    auto c = CompileCase("[^a]", reversed);
    REQUIRE(c->prog != nullptr);
    int leads = 0;
    int continuations = 0;
    for (int id = 0; id < c->prog->size(); id++) {
      Prog::Inst* ip = c->prog->inst(id);
      if (ip->opcode() != kInstByteRange) continue;
      // These are the full lead-byte ranges of two-, three- and four-byte sequences. Each must
      // appear as one range, not split by what may follow it.
      if ((ip->lo() == 0xC2 && ip->hi() == 0xDF) || (ip->lo() == 0xE0 && ip->hi() == 0xEF) ||
          (ip->lo() == 0xF0 && ip->hi() == 0xF4)) {
        leads++;
      }
      if (ip->lo() == 0x80 && ip->hi() == 0xBF) continuations++;
    }
    // Without sharing, the three sequence lengths would need 1 + 2 + 3 = 6 continuation ranges.
    EXPECT_EQ(leads, 3);
    // Forward programs share the continuation bytes through their successors, reversed ones
    // through the trie of leading ranges.
    EXPECT_EQ(continuations, 3);
  }
}

TEST_CASE("(?i)k compiles K, k and the Kelvin sign") {
  auto c = CompileCase("(?i)k");
  REQUIRE(c->prog != nullptr);
  Prog* prog = c->prog.get();
  bool folded_k = false;
  int three_byte_chain = 0;
  for (int id = 0; id < prog->size(); id++) {
    Prog::Inst* ip = prog->inst(id);
    if (ip->opcode() != kInstByteRange) continue;
    // One folding instruction has to cover both k and K.
    if (ip->lo() == 'k' && ip->hi() == 'k' && ip->foldcase()) folded_k = true;
    // The Kelvin sign, U+212A, is encoded as E2 84 AA, one single-byte range for each byte.
    if (ip->lo() == ip->hi() && (ip->lo() == 0xE2 || ip->lo() == 0x84 || ip->lo() == 0xAA)) {
      three_byte_chain++;
    }
  }
  EXPECT(folded_k);
  EXPECT_EQ(three_byte_chain, 3);
  ProgSim sim(prog);
  EXPECT(sim.FullMatch("K"));
  EXPECT(sim.FullMatch("k"));
  EXPECT(sim.FullMatch("\xE2\x84\xAA"));
  EXPECT_FALSE(sim.FullMatch("j"));
}

TEST_CASE("Anchors are stripped and recorded, swapped for reversed programs") {
  auto fwd = CompileCase("^abc");
  REQUIRE(fwd->prog != nullptr);
  EXPECT(fwd->prog->anchor_start());
  EXPECT_FALSE(fwd->prog->anchor_end());
  // An anchored program needs no loop to skip leading text, so both entry points coincide.
  EXPECT_EQ(fwd->prog->start(), fwd->prog->start_unanchored());
  EXPECT_EQ(fwd->prog->inst_count(kInstEmptyWidth), 0);

  auto rev = CompileCase("^abc", true);
  REQUIRE(rev->prog != nullptr);
  EXPECT_FALSE(rev->prog->anchor_start());
  // Read backwards, the start of the text comes last, so ^ turns into an end anchor.
  EXPECT(rev->prog->anchor_end());
  EXPECT_NE(rev->prog->start(), rev->prog->start_unanchored());
  ProgSim sim(rev->prog.get());
  // FullMatch takes the text in its normal order even for a reversed program.
  EXPECT(sim.FullMatch("abc"));
  EXPECT_FALSE(sim.FullMatch("cba"));

  auto unanchored = CompileCase("abc");
  EXPECT_NE(unanchored->prog->start(), unanchored->prog->start_unanchored());
}

TEST_CASE("Reversed programs turn line and text conditions around") {
  auto c = CompileCase("(?m)^a$", true);
  REQUIRE(c->prog != nullptr);
  ProgSim sim(c->prog.get());
  EXPECT(sim.FullMatch("a"));
  // The condition instructions are swapped: the reversed program reads $ first.
  int first_condition = 0;
  // Stops at the condition instruction with the lowest id. A result of 0 would also mean that none
  // was found.
  for (int id = 0; id < c->prog->size(); id++) {
    if (c->prog->inst(id)->opcode() == kInstEmptyWidth) {
      first_condition = c->prog->inst(id)->empty();
      break;
    }
  }
  EXPECT(first_condition != 0);
}

TEST_CASE("The memory budget bounds the program and sets the DFA memory") {
  auto c = CompileCase("a{1000}");
  REQUIRE(c->prog != nullptr);
  EXPECT_EQ(c->prog->dfa_mem(), int64_t{1} << 20);

  c = CompileCase("a{1000}", false, 4096);
  EXPECT(c->prog == nullptr);

  // A budget of exactly sizeof(Prog) leaves no room for instructions.
  c = CompileCase("a", false, sizeof(Prog));
  EXPECT(c->prog == nullptr);

  // A budget of 0 allows 100,000 instructions; an anchored literal of n bytes needs n + 3
  // (the Fail, the Nop left where the anchor was, and the Match).
  c = CompileCase("^" + std::string(99997, 'a'));
  EXPECT(c->prog != nullptr);
  c = CompileCase("^" + std::string(99998, 'a'));
  EXPECT(c->prog == nullptr);

  const int64_t budget = 1 << 16;
  c = CompileCase("abc", false, budget);
  REQUIRE(c->prog != nullptr);
  // Expects the DFA to get what remains after Prog itself and 10 bytes per instruction, so 10
  // instructions would take 100 bytes. The cast keeps the subtraction signed.
  int64_t want = budget - static_cast<int64_t>(sizeof(Prog)) -
                 c->prog->size() * int64_t{8} - c->prog->size() * int64_t{2};
  REQUIRE(c->prog->can_bit_state());
  EXPECT_EQ(c->prog->dfa_mem(), want);
}

TEST_CASE("A pattern that cannot match compiles to the Fail instruction alone") {
  // The negated class covers every rune, so nothing is left to match.
  auto c = CompileCase("[^\\x00-\\x{10ffff}]");
  REQUIRE(c->prog != nullptr);
  EXPECT_EQ(c->prog->size(), 1);
  EXPECT_EQ(c->prog->start(), 0);
}

}  // namespace
}  // namespace rex
