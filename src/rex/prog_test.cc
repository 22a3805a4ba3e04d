/*
 * Checks the sparse containers and byte bitmap, then the passes that rewrite a program, then the
 * read-only scanners and EmptyFlags. Programs come by two routes. Builder lays out instructions by
 * hand, so that exact ids can be asserted, and its users run Optimize before Flatten; CompileProg
 * starts from pattern text and gets a program that is already flat. The prefix scanner is also
 * compared with a naive search over random texts, because its errors would depend on where a match
 * falls.
 */
#include "rex/prog.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rex/bitmap256.h"
#include "rex/internal/prog_sim.h"
#include "rex/regexp.h"
#include "rex/sparse_set.h"
#include "testing/test.h"

namespace rex {
namespace {

// The second 7 is a duplicate, while 10 and -1 lie outside the range 0 to 9, so seven inserts
// leave four members in the order they first arrived. After clear, inserting 3 must not bring 7
// back.
TEST_CASE("SparseSet keeps insertion order, ignores out-of-range values and clears") {
  SparseSet s(10);
  for (int v : {7, 3, 7, 9, 10, -1, 0}) s.insert(v);
  EXPECT_EQ(std::vector<int>(s.begin(), s.end()), (std::vector<int>{7, 3, 9, 0}));
  EXPECT(s.contains(0));
  EXPECT_FALSE(s.contains(10));
  s.clear();
  EXPECT_FALSE(s.contains(7));
  s.insert(3);
  EXPECT_EQ(s.size(), 1);
  EXPECT_FALSE(s.contains(7));
}

// set_new is for an index that is not yet present, set also overwrites: index 2 goes from 20 to
// 21. Growing keeps old entries; shrinking to 3 drops index 50 and leaves 0 and 2, hence the final
// size of 2.
TEST_CASE("SparseArray maps indexes to values and keeps them across resize") {
  SparseArray<int> a(4);
  a.set_new(2, 20);
  a.set_new(0, 5);
  a.set(2, 21);
  EXPECT(a.has_index(2));
  EXPECT_FALSE(a.has_index(1));
  EXPECT_EQ(a.get_existing(2), 21);
  a.resize(100);
  a.set_new(50, 7);
  EXPECT_EQ(a.get_existing(0), 5);
  EXPECT_EQ(a.get_existing(50), 7);
  a.resize(3);
  EXPECT_FALSE(a.has_index(50));
  EXPECT_EQ(a.size(), 2);
}

// The search includes its starting point: from 255 it returns 255, and from 6 it passes over the 5
// just behind and returns 64. An empty map gives -1.
TEST_CASE("Bitmap256 finds the next set bit across words") {
  Bitmap256 b;
  EXPECT_EQ(b.FindNextSetBit(0), -1);
  for (int c : {5, 64, 200, 255}) b.Set(c);
  EXPECT_EQ(b.FindNextSetBit(0), 5);
  EXPECT_EQ(b.FindNextSetBit(6), 64);
  EXPECT_EQ(b.FindNextSetBit(65), 200);
  EXPECT_EQ(b.FindNextSetBit(255), 255);
  EXPECT(b.Test(200));
  EXPECT_FALSE(b.Test(201));
  b.Clear();
  EXPECT_EQ(b.FindNextSetBit(0), -1);
}

// A program built by hand; instruction 0 is Fail.
struct Builder {
  // Index in this vector is the instruction's id, so the first Add after construction yields id 1.
  std::vector<Prog::Inst> insts;
  Builder() { Add().InitFail(); }
  Prog::Inst& Add() {
    // emplace_back value-initialises the instruction, which gives the zeroed memory the Init
    // functions expect. The returned reference lasts only until the next Add, since the vector may
    // then move its storage.
    insts.emplace_back();
    return insts.back();
  }
  std::unique_ptr<Prog> Build(int start, int start_unanchored) {
    auto prog = std::make_unique<Prog>();
    // This array starts uninitialised, but the loop overwrites all of it before the program takes
    // ownership.
    std::unique_ptr<Prog::Inst[]> a(new Prog::Inst[insts.size()]);
    for (size_t i = 0; i < insts.size(); i++) a[i] = insts[i];
    prog->set_inst(std::move(a), static_cast<int>(insts.size()));
    prog->set_start(start);
    prog->set_start_unanchored(start_unanchored);
    return prog;
  }
};

// Both starts point at the Fail instruction, so there is nothing else to reach: one list with one
// instruction remains, and it must carry the last flag itself.
TEST_CASE("A program that cannot match flattens to the Fail list") {
  Builder b;
  auto prog = b.Build(0, 0);
  prog->Optimize();
  prog->Flatten();
  EXPECT_EQ(prog->size(), 1);
  EXPECT_EQ(prog->list_count(), 1);
  EXPECT_EQ(prog->start(), 0);
  EXPECT_EQ(prog->start_unanchored(), 0);
  EXPECT_EQ(prog->inst(0)->opcode(), kInstFail);
  EXPECT(prog->inst(0)->last());
}

// The Alt loops over any byte on one side and reaches Match through a capture on the other. With
// an end-of-text condition in between, the second side no longer matches everywhere, so the Alt
// must stay an Alt.
TEST_CASE("Match-tail Alts become AltMatch in either order, not past a condition") {
  for (bool loop_first : {true, false}) {
    for (bool with_condition : {false, true}) {
      CAPTURE(loop_first);
      CAPTURE(with_condition);
      Builder b;
      // 1: alt, 2: any byte -> 1, 3: capture -> 4, 4: [end of text -> 5:] match
      b.Add().InitAlt(loop_first ? 2 : 3, loop_first ? 3 : 2);
      b.Add().InitByteRange(0x00, 0xFF, 0, 1);
      b.Add().InitCapture(1, 4);
      if (with_condition) b.Add().InitEmptyWidth(kEmptyEndText, 5);
      b.Add().InitMatch(0);
      auto prog = b.Build(1, 1);
      prog->Optimize();
      EXPECT_EQ(prog->inst(1)->opcode(), with_condition ? kInstAlt : kInstAltMatch);
      prog->Flatten();
      EXPECT_EQ(prog->inst_count(kInstAltMatch), with_condition ? 0 : 1);
      if (!with_condition) {
        // The AltMatch heads the entry list; its two successors follow it in the list.
        Prog::Inst* ip = prog->inst(prog->start());
        EXPECT_EQ(ip->opcode(), kInstAltMatch);
        EXPECT_EQ(ip->out(), prog->start() + 1);
        EXPECT_EQ(ip->out1(), prog->start() + 2);
        // greedy looks at whether the first successor is the byte range, so it has to follow the
        // order in which the Alt was built.
        EXPECT_EQ(ip->greedy(prog.get()), loop_first);
      }
    }
  }
}

// ^ followed by n one-byte ranges: Fail, n ranges each heading its own list, Match.
std::unique_ptr<Prog> Chain(int n) {
  Builder b;
  // Range i gets id i + 1 and points at id i + 2; the last one therefore points at the Match, id n
  // + 1, and the program has n + 2 instructions.
  for (int i = 0; i < n; i++) b.Add().InitByteRange('a', 'a', 0, i + 2);
  b.Add().InitMatch(0);
  auto prog = b.Build(1, 1);
  prog->Optimize();
  prog->Flatten();
  return prog;
}

TEST_CASE("The list-head table exists up to 512 instructions") {
  // 510 ranges plus Fail and Match make exactly 512. With one instruction per list, list number
  // and instruction id coincide, which is why list_heads()[id] equals id. The text limit is 262144
  // / 512 - 1 = 511.
  auto p512 = Chain(510);
  REQUIRE_EQ(p512->size(), 512);
  REQUIRE(p512->can_bit_state());
  EXPECT_EQ(p512->list_count(), 512);
  for (int id = 0; id < 512; id++) EXPECT_EQ(p512->list_heads()[id], id);
  EXPECT_EQ(p512->bit_state_text_max_size(), 262144u / 512 - 1);

  auto p513 = Chain(511);
  EXPECT_EQ(p513->size(), 513);
  EXPECT_FALSE(p513->can_bit_state());
  EXPECT_EQ(p513->list_heads(), nullptr);
}

TEST_CASE("Flattening gives every shared target a list of its own") {
  // (a|b)c: both ranges lead to c, which must head one list reached from two places.
  Regexp* re = Regexp::Parse("(?:ab|cb)d|e", Regexp::kParsePerlLike, nullptr);
  // Both branches of the group continue into d, so d is the shared target here.
  REQUIRE(re != nullptr);
  std::unique_ptr<Prog> prog(re->CompileToProg(0));
  re->Decref();
  REQUIRE(prog != nullptr);
  for (int id = 0; id < prog->size(); id++) {
    Prog::Inst* ip = prog->inst(id);
    EXPECT_NE(ip->opcode(), kInstAlt);
    // These instructions continue at out, which must be a list head. Id 0 is one by position; any
    // other head is recognised by the last flag on the instruction just before it.
    if (ip->opcode() == kInstByteRange || ip->opcode() == kInstCapture ||
        ip->opcode() == kInstEmptyWidth || ip->opcode() == kInstNop) {
      int out = ip->out();
      EXPECT((out == 0 || prog->inst(out - 1)->last()));
    }
  }
  // A scan of a list stops only at a last flag, so without one here the final list would run off
  // the array.
  EXPECT(prog->inst(prog->size() - 1)->last());
}

// A hint is a distance within the list, with 0 when no later range shares a byte. In the first
// case [a-c] skips [x-z] and overlaps [b-d] two places on, giving 2. In the third, the
// case-folding 'a' also takes 'A', so it skips 'B' and again gives 2.
TEST_CASE("Hints point at the next range of the list that can take the same byte") {
  struct Range {
    int lo, hi, fold;
  };
  const struct {
    std::vector<Range> list;
    std::vector<int> hints;
  } cases[] = {
      {{{'a', 'c', 0}, {'x', 'z', 0}, {'b', 'd', 0}}, {2, 0, 0}},
      {{{'a', 'c', 0}, {'x', 'z', 0}, {'m', 'n', 0}}, {0, 0, 0}},
      {{{'a', 'a', 1}, {'B', 'B', 0}, {'A', 'A', 0}}, {2, 0, 0}},
      {{{'A', 'A', 0}, {'b', 'b', 1}, {'a', 'z', 1}}, {2, 1, 0}},
  };
  for (const auto& c : cases) {
    Builder b;
    int n = static_cast<int>(c.list.size());
    // Alts 1..n-1 chain the ranges n..2n-1, which all lead to the Match at 2n.
    for (int i = 0; i < n - 1; i++) {
      // With n = 3, instruction 1 goes to range 3 or Alt 2, and instruction 2 to range 4 or range
      // 5. The last Alt has ranges on both sides, as there is no further Alt to chain to.
      b.Add().InitAlt(n + i, i + 2 < n ? i + 2 : 2 * n - 1);
    }
    for (const Range& r : c.list) b.Add().InitByteRange(r.lo, r.hi, r.fold, 2 * n);
    b.Add().InitMatch(0);
    auto prog = b.Build(1, 1);
    prog->Optimize();
    prog->Flatten();
    std::vector<int> hints;
    for (int id = prog->start(); id < prog->size(); id++) {
      if (prog->inst(id)->opcode() == kInstByteRange) hints.push_back(prog->inst(id)->hint());
      if (prog->inst(id)->last()) break;
    }
    EXPECT_EQ(hints, c.hints);
  }
}

std::unique_ptr<Prog> CompileProg(const char* pattern, Regexp::ParseFlags flags = Regexp::kParsePerlLike) {
  Regexp* re = Regexp::Parse(pattern, flags, nullptr);
  REQUIRE(re != nullptr);
  std::unique_ptr<Prog> prog(re->CompileToProg(0));
  // The tree can be released at once, because the program is used from here on without it.
  re->Decref();
  REQUIRE(prog != nullptr);
  return prog;
}

// Bytes the program never tells apart share a class. [b-d] needs two: b to d, and everything else
// on both sides of it.
TEST_CASE("Byte classes are equivalence classes") {
  auto prog = CompileProg("[b-d]");
  EXPECT_EQ(prog->bytemap_range(), 2);
  const uint8_t* m = prog->bytemap();
  EXPECT_EQ(m[0x00], m[uint8_t{'a'}]);
  EXPECT_EQ(m[uint8_t{'a'}], m[uint8_t{'e'}]);
  EXPECT_EQ(m[uint8_t{'e'}], m[0xFF]);
  EXPECT_EQ(m[uint8_t{'b'}], m[uint8_t{'d'}]);
  EXPECT_NE(m[uint8_t{'a'}], m[uint8_t{'b'}]);

  prog = CompileProg("(?i)[a-z]");
  // The map is an array inside the Prog, so the pointer has to be fetched again whenever prog is
  // replaced.
  m = prog->bytemap();
  EXPECT_EQ(m[uint8_t{'A'}], m[uint8_t{'a'}]);
  EXPECT_EQ(m[uint8_t{'Z'}], m[uint8_t{'q'}]);
  EXPECT_NE(m[uint8_t{'a'}], m[uint8_t{'@'}]);

  // A word boundary makes word characters differ from the rest, so '0' and '_' agree and 0x80
  // falls in with the space. The literal x then splits off from the other word characters.
  prog = CompileProg("x\\b");
  m = prog->bytemap();
  EXPECT_NE(m[uint8_t{'0'}], m[uint8_t{' '}]);
  EXPECT_EQ(m[uint8_t{'0'}], m[uint8_t{'_'}]);
  EXPECT_EQ(m[uint8_t{' '}], m[0x80]);
  EXPECT_NE(m[uint8_t{'x'}], m[uint8_t{'y'}]);
  for (int c = 0; c < 256; c++) EXPECT_LT(m[c], prog->bytemap_range());
}

// The case-folding scanner uses at most the first 9 bytes, so this 11-letter literal reports 9. A
// hit is only a candidate: "abcq" is reported at 3 although no digit follows the q. In "hxxxo
// hello" the first and last bytes already agree at 0, and the bytes between must rule it out.
TEST_CASE("Prefix acceleration") {
  auto prog = CompileProg("(?i)abcdefghijk");
  EXPECT(prog->prefix_foldcase());
  EXPECT_EQ(prog->prefix_size(), 9u);
  std::string text = "xxABCdefGHIjk";
  EXPECT_EQ(prog->PrefixAccel(text.data(), text.size()), text.data() + 2);

  prog = CompileProg("(?i)abc");
  text = "ABC";
  EXPECT_EQ(prog->PrefixAccel(text.data(), text.size()), text.data());
  text = "AB";
  EXPECT_EQ(prog->PrefixAccel(text.data(), text.size()), nullptr);

  prog = CompileProg("q\\d");
  EXPECT_EQ(prog->prefix_size(), 1u);
  text = "abcq";
  EXPECT_EQ(prog->PrefixAccel(text.data(), text.size()), text.data() + 3);

  prog = CompileProg("hello");
  EXPECT_FALSE(prog->prefix_foldcase());
  text = "hell";
  EXPECT_EQ(prog->PrefixAccel_FrontAndBack(text.data(), text.size()), nullptr);
  text = "hxxxo hello";
  EXPECT_EQ(prog->PrefixAccel(text.data(), text.size()), text.data() + 6);
}

// The first position of a case-insensitive occurrence of prefix in text, or npos.
size_t NaiveFind(const std::string& prefix, const std::string& text) {
  // Adding on the left avoids subtracting from an unsigned size, which would wrap when the text is
  // shorter than the prefix. Only the text is folded, so prefix must be lower case.
  for (size_t i = 0; i + prefix.size() <= text.size(); i++) {
    bool ok = true;
    for (size_t j = 0; j < prefix.size() && ok; j++) {
      char c = text[i + j];
      if ('A' <= c && c <= 'Z') c += 'a' - 'A';
      ok = c == prefix[j];
    }
    if (ok) return i;
  }
  return std::string::npos;
}

// The fixed seed makes failures repeatable. Most prefixes repeat parts of themselves, so a failed
// attempt can overlap the true start. None exceeds 9 bytes, the length the scanner keeps; a longer
// one would make it report places the naive search rejects.
TEST_CASE("The shift DFA finds the first occurrence at every block offset") {
  std::mt19937 rng(7);
  const std::vector<std::string> prefixes = {"aab", "abab", "aaaaaaaaa", "abcabcab", "a.b", "xy"};
  for (const std::string& prefix : prefixes) {
    // An unescaped dot would match any character and be no literal, so it is escaped in the
    // pattern but stays plain for NaiveFind.
    auto prog = CompileProg(("(?i)" + std::string(prefix == "a.b" ? "a\\.b" : prefix)).c_str());
    REQUIRE(prog->prefix_foldcase());
    for (int trial = 0; trial < 300; trial++) {
      std::string text(rng() % 40, 'a');
      for (char& c : text) c = "aAbBcCxy."[rng() % 9];
      CAPTURE(prefix);
      CAPTURE(text);
      const void* got = prog->PrefixAccel(text.data(), text.size());
      size_t want = NaiveFind(prefix, text);
      EXPECT_EQ(got == nullptr ? std::string::npos
                               : static_cast<size_t>(static_cast<const char*>(got) - text.data()),
                want);
    }
  }
}

// At the only position of an empty text all four line and text conditions hold, 0x0F, plus
// non-word-boundary 0x20, giving 0x2F. Outside the text counts as a non-word character, so both
// ends of "a" are word boundaries.
TEST_CASE("EmptyFlags") {
  const std::string empty;
  EXPECT_EQ(Prog::EmptyFlags(empty, empty.data()), 0x2Fu);
  const std::string a = "a";
  EXPECT_EQ(Prog::EmptyFlags(a, a.data() + 1),
            unsigned{kEmptyEndText | kEmptyEndLine | kEmptyWordBoundary});
  EXPECT_EQ(Prog::EmptyFlags(a, a.data()),
            unsigned{kEmptyBeginText | kEmptyBeginLine | kEmptyWordBoundary});
  const std::string ab = "ab";
  EXPECT_EQ(Prog::EmptyFlags(ab, ab.data() + 1), unsigned{kEmptyNonWordBoundary});
  const std::string nl = "x\n y";
  EXPECT_EQ(Prog::EmptyFlags(nl, nl.data() + 1), unsigned{kEmptyEndLine | kEmptyWordBoundary});
  EXPECT_EQ(Prog::EmptyFlags(nl, nl.data() + 2), unsigned{kEmptyBeginLine | kEmptyNonWordBoundary});
}

}  // namespace
}  // namespace rex
