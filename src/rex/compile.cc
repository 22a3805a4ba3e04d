// Compiles a simplified pattern tree into a Prog.
//
// A fragment is a piece of program with one entry and a list of unfilled successor fields
// ("holes"), threaded through the holes themselves. Classes in UTF-8 are compiled into a trie of
// byte ranges whose shared suffixes come from a per-class cache.

#include <cstring>
#include <memory>

#include "core/container/flat_hash_map.h"
#include "core/log/log.h"
#include "rex/char_class.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "rex/walker.h"
#include "util/utf8/rune.h"

namespace rex {

// A hole is named by instruction id * 2, plus 1 for the out1 field.
struct PatchList {
  // Head and tail name the first and last hole, and 0 ends the list. That works because
  // instruction 0 is the fail instruction and never has a hole. Keeping the tail lets two lists be
  // joined without walking either.
  uint32_t head;
  uint32_t tail;

  static PatchList Mk(uint32_t p) { return {p, p}; }

  static void Patch(Prog::Inst* inst0, PatchList l, uint32_t val) {
    // Each hole holds the name of the next one until it is filled, so the link is read before the
    // field is overwritten. With head 7, the hole is out1 of instruction 3; if that field holds
    // 10, out of instruction 5 comes next, and a 0 there ends the walk.
    while (l.head != 0) {
      Prog::Inst* ip = &inst0[l.head >> 1];
      if (l.head & 1) {
        l.head = ip->out1_;
        ip->out1_ = val;
      } else {
        l.head = static_cast<uint32_t>(ip->out());
        ip->set_out(static_cast<int>(val));
      }
    }
  }

  static PatchList Append(Prog::Inst* inst0, PatchList l1, PatchList l2) {
    if (l1.head == 0) return l2;
    if (l2.head == 0) return l1;
    // The last hole of l1 held 0 and now names the first hole of l2. Both old lists are used up by
    // this; just the joined one may be patched.
    Prog::Inst* ip = &inst0[l1.tail >> 1];
    if (l1.tail & 1) {
      ip->out1_ = l2.head;
    } else {
      ip->set_out(static_cast<int>(l2.head));
    }
    return {l1.head, l2.tail};
  }
};

static constexpr PatchList kNullPatchList = {0, 0};

// A piece of program under construction. A begin of 0 points at the fail instruction and stands
// for a fragment that matches nothing. nullable says that the fragment can be passed without
// consuming a byte, which Star needs to know.
struct Frag {
  uint32_t begin;
  PatchList end;
  bool nullable;

  Frag() : begin(0), end(kNullPatchList), nullable(false) {}
  Frag(uint32_t begin, PatchList end, bool nullable)
      : begin(begin), end(end), nullable(nullable) {}
};

// Builds the program bottom up: the walk hands PostVisit the fragments of a node's children, and
// PostVisit joins them into one by patching their holes. Instructions are named by index and not
// by pointer, since the array moves when it grows. Compile runs the whole sequence from Setup to
// Finish.
class Compiler : public Regexp::Walker<Frag> {
 public:
  Compiler();
  ~Compiler() override;

  static Prog* Compile(Regexp* re, bool reversed, int64_t max_mem);

  Frag PreVisit(Regexp* re, Frag parent_arg, bool* stop) override;
  Frag PostVisit(Regexp* re, Frag parent_arg, Frag pre_arg, Frag* child_args,
                 int nchild_args) override;
  Frag ShortVisit(Regexp* re, Frag parent_arg) override;
  Frag Copy(Frag arg) override;

 private:
  enum Encoding { kEncodingUTF8 = 1, kEncodingLatin1 };

  static Frag NoMatch() { return Frag(); }
  static bool IsNoMatch(Frag a) { return a.begin == 0; }

  int AllocInst(int n);
  Frag Cat(Frag a, Frag b);
  Frag Alt(Frag a, Frag b);
  Frag Plus(Frag a, bool nongreedy);
  Frag Star(Frag a, bool nongreedy);
  Frag Quest(Frag a, bool nongreedy);
  Frag Nop();
  Frag ByteRange(int lo, int hi, bool foldcase);
  Frag Match(int match_id);
  Frag EmptyWidth(EmptyOp empty);
  Frag Capture(Frag a, int n);
  Frag Literal(Rune r, bool foldcase);

  void BeginRange();
  Frag EndRange();
  void AddRuneRange(Rune lo, Rune hi, bool foldcase);
  void AddRuneRangeLatin1(Rune lo, Rune hi, bool foldcase);
  void AddRuneRangeUTF8(Rune lo, Rune hi, bool foldcase);
  void Add_80_10ffff();
  int UncachedRuneByteSuffix(uint8_t lo, uint8_t hi, bool foldcase, int next);
  int CachedRuneByteSuffix(uint8_t lo, uint8_t hi, bool foldcase, int next);
  bool IsCachedRuneByteSuffix(int id);
  void AddSuffix(int id);
  int AddSuffixRecursive(int root, int id);
  Frag FindByteRange(int root, int id);
  bool ByteRangeEqual(int id1, int id2);

  void Setup(Regexp::ParseFlags flags, int64_t max_mem);
  Prog* Finish(Regexp* re);

  // Owned until Finish gives it to the caller and clears the pointer; after a failure the
  // destructor deletes it.
  Prog* prog_;
  // Once set it stays set: AllocInst refuses further instructions, the walk stops and Compile
  // returns null.
  bool failed_ = false;
  Encoding encoding_ = kEncodingUTF8;
  bool reversed_ = false;
  std::unique_ptr<Prog::Inst[]> inst_;
  int inst_cap_ = 0;
  int ninst_ = 0;
  int max_ninst_ = 0;
  int64_t max_mem_ = 0;
  // Maps a byte range and its successor to the instruction made for them, within the class being
  // compiled.
  core::flat_hash_map<uint64_t, int> rune_cache_;
  // The class being compiled: begin is the root of its trie or chain of alternatives, end the
  // holes after its last bytes.
  Frag rune_range_;
};

Compiler::Compiler() : prog_(new Prog) {
  // A limit of one lets AllocInst hand out index 0, which must be the fail instruction because 0
  // also means no match and the end of a hole list.
  max_ninst_ = 1;
  int fail = AllocInst(1);
  inst_[fail].InitFail();
  max_ninst_ = 0;  // Setup sets the real limit
}

Compiler::~Compiler() { delete prog_; }

// Returns the first of n consecutive zeroed instructions, or -1 once the limit is passed. A call
// may move the array, so pointers and references into inst_ must not be kept across it.
int Compiler::AllocInst(int n) {
  if (failed_ || ninst_ + n > max_ninst_) {
    failed_ = true;
    return -1;
  }
  if (ninst_ + n > inst_cap_) {
    int cap = inst_cap_ == 0 ? 8 : inst_cap_;
    while (ninst_ + n > cap) cap *= 2;
    std::unique_ptr<Prog::Inst[]> inst(new Prog::Inst[cap]);
    if (ninst_ > 0) memmove(static_cast<void*>(inst.get()), inst_.get(), ninst_ * sizeof(Prog::Inst));
    inst_ = std::move(inst);
    inst_cap_ = cap;
  }
  // Zeroed successor fields also read as the end of a hole list.
  memset(static_cast<void*>(&inst_[ninst_]), 0, n * sizeof(Prog::Inst));
  int id = ninst_;
  ninst_ += n;
  return id;
}

Frag Compiler::Cat(Frag a, Frag b) {
  if (IsNoMatch(a) || IsNoMatch(b)) return NoMatch();
  // Elide a leading Nop that nothing points at yet.
  Prog::Inst* begin = &inst_[a.begin];
  // The test holds when the fragment's first hole is the Nop's own successor and no further hole
  // follows it.
  if (begin->opcode() == kInstNop && a.end.head == (a.begin << 1) && begin->out() == 0) {
    PatchList::Patch(inst_.get(), a.end, b.begin);
    return b;
  }
  // A reversed program reads the text backwards, so b has to run before a: for the pattern ab it
  // expects b first, and the open holes are those of a.
  if (reversed_) {
    PatchList::Patch(inst_.get(), b.end, a.begin);
    return Frag(b.begin, a.end, b.nullable && a.nullable);
  }
  PatchList::Patch(inst_.get(), a.end, b.begin);
  return Frag(a.begin, b.end, a.nullable && b.nullable);
}

Frag Compiler::Alt(Frag a, Frag b) {
  if (IsNoMatch(a)) return b;
  if (IsNoMatch(b)) return a;
  int id = AllocInst(1);
  if (id < 0) return NoMatch();
  // The order matters: out is the preferred branch, so the alternative written first is tried
  // first.
  inst_[id].InitAlt(a.begin, b.begin);
  return Frag(id, PatchList::Append(inst_.get(), a.end, b.end), a.nullable || b.nullable);
}

// The loop instruction follows the body and the body stays the entry, so it runs at least once. If
// the loop is instruction 5, the greedy form goes back through out and leaves by hole 11; the
// non-greedy form leaves by hole 10, which makes stopping the preferred branch.
Frag Compiler::Plus(Frag a, bool nongreedy) {
  int id = AllocInst(1);
  if (id < 0) return NoMatch();
  PatchList pl;
  if (nongreedy) {
    inst_[id].InitAlt(0, a.begin);
    pl = PatchList::Mk(id << 1);
  } else {
    inst_[id].InitAlt(a.begin, 0);
    pl = PatchList::Mk((id << 1) | 1);
  }
  PatchList::Patch(inst_.get(), a.end, id);
  return Frag(a.begin, pl, a.nullable);
}

Frag Compiler::Star(Frag a, bool nongreedy) {
  // When a can match empty, the loop must not be entered through it.
  if (a.nullable) return Quest(Plus(a, nongreedy), nongreedy);
  // Here the loop instruction itself is the entry, so the body can be skipped; the body's holes
  // lead back to it.
  int id = AllocInst(1);
  if (id < 0) return NoMatch();
  PatchList pl;
  if (nongreedy) {
    inst_[id].InitAlt(0, a.begin);
    pl = PatchList::Mk(id << 1);
  } else {
    inst_[id].InitAlt(a.begin, 0);
    pl = PatchList::Mk((id << 1) | 1);
  }
  PatchList::Patch(inst_.get(), a.end, id);
  return Frag(id, pl, true);
}

Frag Compiler::Quest(Frag a, bool nongreedy) {
  // An optional piece that can never match still matches empty.
  if (IsNoMatch(a)) return Nop();
  int id = AllocInst(1);
  if (id < 0) return NoMatch();
  PatchList pl;
  if (nongreedy) {
    inst_[id].InitAlt(0, a.begin);
    pl = PatchList::Mk(id << 1);
  } else {
    inst_[id].InitAlt(a.begin, 0);
    pl = PatchList::Mk((id << 1) | 1);
  }
  // The fragment can be left by skipping the body or by finishing it, so both sets of holes stay
  // open.
  return Frag(id, PatchList::Append(inst_.get(), pl, a.end), true);
}

Frag Compiler::Nop() {
  int id = AllocInst(1);
  if (id < 0) return NoMatch();
  inst_[id].InitNop(0);
  return Frag(id, PatchList::Mk(id << 1), true);
}

Frag Compiler::ByteRange(int lo, int hi, bool foldcase) {
  int id = AllocInst(1);
  if (id < 0) return NoMatch();
  inst_[id].InitByteRange(lo, hi, foldcase, 0);
  return Frag(id, PatchList::Mk(id << 1), false);
}

Frag Compiler::Match(int match_id) {
  int id = AllocInst(1);
  if (id < 0) return NoMatch();
  inst_[id].InitMatch(match_id);
  // A match ends the program's path, so there is nothing left to patch.
  return Frag(id, kNullPatchList, false);
}

Frag Compiler::EmptyWidth(EmptyOp empty) {
  int id = AllocInst(1);
  if (id < 0) return NoMatch();
  inst_[id].InitEmptyWidth(empty, 0);
  // An assertion consumes no byte and therefore counts as nullable, even though it may fail.
  return Frag(id, PatchList::Mk(id << 1), true);
}

Frag Compiler::Capture(Frag a, int n) {
  if (IsNoMatch(a)) return NoMatch();
  // Both capture instructions come from one call, so id + 1 is the closing one. Group 1 uses slots
  // 2 and 3.
  int id = AllocInst(2);
  if (id < 0) return NoMatch();
  inst_[id].InitCapture(2 * n, a.begin);
  inst_[id + 1].InitCapture(2 * n + 1, 0);
  PatchList::Patch(inst_.get(), a.end, id + 1);
  return Frag(id, PatchList::Mk((id + 1) << 1), a.nullable);
}

Frag Compiler::Literal(Rune r, bool foldcase) {
  // One byte is enough for a rune below 0x80, and for any rune in Latin-1; the fold flag applies
  // just to this form.
  if (encoding_ == kEncodingLatin1 || r < Runeself) return ByteRange(r, r, foldcase);
  char buf[UTFmax];
  int n = runetochar(buf, &r);
  Frag f = ByteRange(static_cast<uint8_t>(buf[0]), static_cast<uint8_t>(buf[0]), false);
  for (int i = 1; i < n; i++) {
    // Cat takes care of the direction: U+00E9 is C3 A9, and a reversed program tests A9 first.
    f = Cat(f, ByteRange(static_cast<uint8_t>(buf[i]), static_cast<uint8_t>(buf[i]), false));
  }
  return f;
}

void Compiler::BeginRange() {
  // Cached instructions lead to the holes of the class they were made for. Reusing one in the next
  // class would continue at whatever follows the earlier class.
  rune_cache_.clear();
  rune_range_.begin = 0;
  rune_range_.end = kNullPatchList;
}

Frag Compiler::EndRange() { return Frag(rune_range_.begin, rune_range_.end, false); }

static uint64_t MakeRuneCacheKey(uint8_t lo, uint8_t hi, bool foldcase, int next) {
  // Bit 0 holds the fold flag, bits 1 to 8 hi, bits 9 to 16 lo, and next starts at bit 17, so the
  // fields cannot overlap. 80-BF with next 0 and no folding gives 0x1017E.
  return static_cast<uint64_t>(next) << 17 | static_cast<uint64_t>(lo) << 9 |
         static_cast<uint64_t>(hi) << 1 | (foldcase ? 1 : 0);
}

int Compiler::UncachedRuneByteSuffix(uint8_t lo, uint8_t hi, bool foldcase, int next) {
  Frag f = ByteRange(lo, hi, foldcase);
  // A next of 0 marks the last byte to be read; its successor is what follows the class, so it
  // becomes one of the class's holes.
  if (next != 0) {
    PatchList::Patch(inst_.get(), f.end, next);
  } else {
    rune_range_.end = PatchList::Append(inst_.get(), rune_range_.end, f.end);
  }
  return f.begin;
}

int Compiler::CachedRuneByteSuffix(uint8_t lo, uint8_t hi, bool foldcase, int next) {
  uint64_t key = MakeRuneCacheKey(lo, hi, foldcase, next);
  auto it = rune_cache_.find(key);
  if (it != rune_cache_.end()) return it->second;
  int id = UncachedRuneByteSuffix(lo, hi, foldcase, next);
  rune_cache_[key] = id;
  return id;
}

// Rebuilds the key from the instruction's present fields, so the answer goes by content and not by
// id.
bool Compiler::IsCachedRuneByteSuffix(int id) {
  const Prog::Inst& in = inst_[id];
  uint64_t key = MakeRuneCacheKey(static_cast<uint8_t>(in.lo()), static_cast<uint8_t>(in.hi()),
                                  in.foldcase() != 0, in.out());
  return rune_cache_.find(key) != rune_cache_.end();
}

void Compiler::AddSuffix(int id) {
  if (failed_) return;
  if (rune_range_.begin == 0) {
    rune_range_.begin = id;
    return;
  }
  // UTF-8 sequences often share their first bytes, so they are merged into a trie. Latin-1 ranges
  // are one byte long and are simply chained as alternatives.
  if (encoding_ == kEncodingUTF8) {
    rune_range_.begin = AddSuffixRecursive(rune_range_.begin, id);
    return;
  }
  int alt = AllocInst(1);
  if (alt < 0) {
    rune_range_.begin = 0;
    return;
  }
  inst_[alt].InitAlt(rune_range_.begin, id);
  rune_range_.begin = alt;
}

// Merges the byte sequence starting at id into the trie at root and returns the new root, or 0 on
// failure. Adding E2 83 80 to a trie with E2 82 AC shares E2; the recursion then finds 82 and 83
// different and puts an alternative between them.
int Compiler::AddSuffixRecursive(int root, int id) {
  Frag f = FindByteRange(root, id);
  if (IsNoMatch(f)) {
    int alt = AllocInst(1);
    if (alt < 0) return 0;
    // The old trie goes to out and the new suffix to out1, an order that FindByteRange relies on.
    inst_[alt].InitAlt(root, id);
    return alt;
  }

  int br;
  // The end field is used here as a locator and not as a list of holes: 0 means the root itself
  // matched, an odd value the out1 branch of f.begin, an even one its out branch.
  if (f.end.head == 0) {
    br = root;
  } else if (f.end.head & 1) {
    br = inst_[f.begin].out1();
  } else {
    br = inst_[f.begin].out();
  }

  if (IsCachedRuneByteSuffix(br)) {
    // Cached instructions are shared; edit a copy.
    int byterange = AllocInst(1);
    if (byterange < 0) return 0;
    inst_[byterange].InitByteRange(inst_[br].lo(), inst_[br].hi(), inst_[br].foldcase(),
                                   inst_[br].out());
    // The copy takes the place of the shared instruction at the spot where it was found, so other
    // paths keep the unedited one.
    if (f.end.head == 0) {
      root = byterange;
    } else if (f.end.head & 1) {
      inst_[f.begin].out1_ = byterange;
    } else {
      inst_[f.begin].set_out(byterange);
    }
    br = byterange;
  }

  // Read before the instruction may be cleared below.
  int out = inst_[id].out();
  // Just the newest instruction can be given back, because removing an older one would shift ids
  // already in use. A cached one stays, since later suffixes may point at it. If a copy was made
  // above, that copy is the newest and id stays too.
  if (!IsCachedRuneByteSuffix(id) && id == ninst_ - 1) {
    // The suffix's head is merged into br; give its instruction back.
    memset(static_cast<void*>(&inst_[id]), 0, sizeof(Prog::Inst));
    ninst_--;
  }

  out = AddSuffixRecursive(inst_[br].out(), out);
  if (out == 0) return 0;
  inst_[br].set_out(out);
  return root;
}

bool Compiler::ByteRangeEqual(int id1, int id2) {
  // The opcode is checked for id1 alone, as it can be an alternative inside the trie, while id2
  // comes from a chain of byte ranges. Successors are left out of the comparison because they are
  // what the caller merges.
  return inst_[id1].opcode() == kInstByteRange && inst_[id1].lo() == inst_[id2].lo() &&
         inst_[id1].hi() == inst_[id2].hi() && inst_[id1].foldcase() == inst_[id2].foldcase();
}

Frag Compiler::FindByteRange(int root, int id) {
  if (inst_[root].opcode() == kInstByteRange) {
    if (ByteRangeEqual(root, id)) return Frag(root, kNullPatchList, false);
    return NoMatch();
  }
  while (inst_[root].opcode() == kInstAlt) {
    int out1 = inst_[root].out1();
    if (ByteRangeEqual(out1, id)) return Frag(root, PatchList::Mk((root << 1) | 1), false);
    // Forward tries add each new suffix as out1, so only the newest can share a prefix with
    // the next one; reversed tries are searched down their whole spine.
    if (!reversed_) return NoMatch();
    // Older suffixes hang off out, so following it visits them from newest to oldest; the last one
    // is a byte range and not an alternative.
    int out = inst_[root].out();
    if (inst_[out].opcode() == kInstAlt) {
      root = out;
    } else if (ByteRangeEqual(out, id)) {
      return Frag(root, PatchList::Mk(root << 1), false);
    } else {
      return NoMatch();
    }
  }
  LOG(ERROR) << "should never happen";
  return NoMatch();
}

void Compiler::AddRuneRange(Rune lo, Rune hi, bool foldcase) {
  if (encoding_ == kEncodingLatin1) {
    AddRuneRangeLatin1(lo, hi, foldcase);
  } else {
    AddRuneRangeUTF8(lo, hi, foldcase);
  }
}

void Compiler::AddRuneRangeLatin1(Rune lo, Rune hi, bool foldcase) {
  if (lo > hi || lo > 0xFF) return;
  // Latin-1 has no runes above 0xFF: 0x41-0x3FF becomes 0x41-0xFF.
  if (hi > 0xFF) hi = 0xFF;
  AddSuffix(UncachedRuneByteSuffix(static_cast<uint8_t>(lo), static_cast<uint8_t>(hi), foldcase,
                                   0));
}

void Compiler::Add_80_10ffff() {
  // Permissive: some overlong three-byte forms and four-byte values above the largest rune
  // are accepted; valid text never holds them, and the program stays small.
  if (reversed_) {
    // Each chain is built from the lead byte outwards, since that byte is read last. AddSuffix
    // then merges the continuation bytes that the three chains have in common.
    int id = UncachedRuneByteSuffix(0xC2, 0xDF, false, 0);
    id = UncachedRuneByteSuffix(0x80, 0xBF, false, id);
    AddSuffix(id);
    id = UncachedRuneByteSuffix(0xE0, 0xEF, false, 0);
    id = UncachedRuneByteSuffix(0x80, 0xBF, false, id);
    id = UncachedRuneByteSuffix(0x80, 0xBF, false, id);
    AddSuffix(id);
    id = UncachedRuneByteSuffix(0xF0, 0xF4, false, 0);
    id = UncachedRuneByteSuffix(0x80, 0xBF, false, id);
    id = UncachedRuneByteSuffix(0x80, 0xBF, false, id);
    id = UncachedRuneByteSuffix(0x80, 0xBF, false, id);
    AddSuffix(id);
  } else {
    // The continuation bytes are shared: the two-byte form enters at cont1, the three-byte form at
    // cont2 and the four-byte form at cont3, so six byte ranges cover all three lengths.
    int cont1 = UncachedRuneByteSuffix(0x80, 0xBF, false, 0);
    AddSuffix(UncachedRuneByteSuffix(0xC2, 0xDF, false, cont1));
    int cont2 = UncachedRuneByteSuffix(0x80, 0xBF, false, cont1);
    AddSuffix(UncachedRuneByteSuffix(0xE0, 0xEF, false, cont2));
    int cont3 = UncachedRuneByteSuffix(0x80, 0xBF, false, cont2);
    AddSuffix(UncachedRuneByteSuffix(0xF0, 0xF4, false, cont3));
  }
}

void Compiler::AddRuneRangeUTF8(Rune lo, Rune hi, bool foldcase) {
  if (lo > hi) return;
  if (lo == 0x80 && hi == 0x10FFFF) {
    Add_80_10ffff();
    return;
  }

  // Split at the boundaries between encoding lengths.
  static constexpr Rune kMaxOfLength[] = {0x7F, 0x7FF, 0xFFFF};
  for (Rune max : kMaxOfLength) {
    // 0x41-0x900 becomes 0x41-0x7F, 0x80-0x7FF and 0x800-0x900, so that within each piece both
    // ends have encodings of equal length.
    if (lo <= max && max < hi) {
      AddRuneRangeUTF8(lo, max, foldcase);
      AddRuneRangeUTF8(max + 1, hi, foldcase);
      return;
    }
  }

  if (hi < Runeself) {
    AddSuffix(UncachedRuneByteSuffix(static_cast<uint8_t>(lo), static_cast<uint8_t>(hi),
                                     foldcase, 0));
    return;
  }

  // Split until lo and hi differ only in the bytes that form ranges.
  for (int i = 1; i < UTFmax; i++) {
    // The mask covers the runes spanned by the last i continuation bytes: 0x3F, 0xFFF and 0x3FFFF.
    Rune m = (1 << (6 * i)) - 1;
    if ((lo & ~m) != (hi & ~m)) {
      // The low end does not start a full block, so the partial block is split off. 0x3B1-0x3C9
      // gives 0x3B1-0x3BF, which is CE B1-BF, and 0x3C0-0x3C9, which is CF 80-89.
      if ((lo & m) != 0) {
        AddRuneRangeUTF8(lo, lo | m, foldcase);
        AddRuneRangeUTF8((lo | m) + 1, hi, foldcase);
        return;
      }
      // The high end does not finish its block: 0x400-0x44F gives 0x400-0x43F, D0 80-BF, and
      // 0x440-0x44F, D1 80-8F.
      if ((hi & m) != m) {
        AddRuneRangeUTF8(lo, (hi & ~m) - 1, foldcase);
        AddRuneRangeUTF8(hi & ~m, hi, foldcase);
        return;
      }
    }
  }

  char ulo[UTFmax];
  char uhi[UTFmax];
  int n = runetochar(ulo, &lo);
  // The length is the same as for lo, because the range was split by encoding length.
  runetochar(uhi, &hi);
  int id = 0;
  if (reversed_) {
    for (int i = 0; i < n; i++) {
      uint8_t l = static_cast<uint8_t>(ulo[i]);
      uint8_t h = static_cast<uint8_t>(uhi[i]);
      // The lead byte is read last here, so many sequences can share it as their ending. The byte
      // read first stays uncached, so AddSuffixRecursive can edit or give it back without a copy.
      if (i == 0 || (l == h && i != n - 1)) {
        id = CachedRuneByteSuffix(l, h, false, id);
      } else {
        id = UncachedRuneByteSuffix(l, h, false, id);
      }
    }
  } else {
    for (int i = n - 1; i >= 0; i--) {
      uint8_t l = static_cast<uint8_t>(ulo[i]);
      uint8_t h = static_cast<uint8_t>(uhi[i]);
      // The last byte, and true ranges in the middle, are common endings and worth sharing. The
      // lead byte and single middle bytes are likelier to be shared beginnings, which the trie
      // edits, so they stay uncached.
      if (i == n - 1 || (l < h && i != 0)) {
        id = CachedRuneByteSuffix(l, h, false, id);
      } else {
        id = UncachedRuneByteSuffix(l, h, false, id);
      }
    }
  }
  AddSuffix(id);
}

Frag Compiler::PreVisit(Regexp*, Frag, bool* stop) {
  if (failed_) *stop = true;
  return Frag();
}

Frag Compiler::ShortVisit(Regexp*, Frag) {
  // A shortened walk has not seen the whole pattern, so a program made from it would match the
  // wrong thing.
  failed_ = true;
  return NoMatch();
}

Frag Compiler::Copy(Frag) {
  LOG(ERROR) << "Compiler::Copy called!";
  // A fragment's holes can be filled just once, so it cannot stand in two places.
  failed_ = true;
  return NoMatch();
}

Frag Compiler::PostVisit(Regexp* re, Frag, Frag, Frag* child_frags, int nchild_frags) {
  if (failed_) return NoMatch();
  const bool nongreedy = (re->parse_flags() & Regexp::kParseNonGreedy) != 0;
  switch (re->op()) {
    case kRegexpNoMatch:
      return NoMatch();
    case kRegexpEmptyMatch:
      return Nop();
    case kRegexpHaveMatch:
      return Match(re->match_id());
    case kRegexpConcat: {
      Frag f = child_frags[0];
      // Children are joined in pattern order whichever way the program reads; Cat does the
      // reversing.
      for (int i = 1; i < nchild_frags; i++) f = Cat(f, child_frags[i]);
      return f;
    }
    case kRegexpAlternate: {
      Frag f = child_frags[0];
      for (int i = 1; i < nchild_frags; i++) f = Alt(f, child_frags[i]);
      return f;
    }
    case kRegexpStar:
      return Star(child_frags[0], nongreedy);
    case kRegexpPlus:
      return Plus(child_frags[0], nongreedy);
    case kRegexpQuest:
      return Quest(child_frags[0], nongreedy);
    case kRegexpLiteral:
      return Literal(re->rune(), (re->parse_flags() & Regexp::kParseFoldCase) != 0);
    case kRegexpLiteralString: {
      if (re->nrunes() == 0) return Nop();
      const bool foldcase = (re->parse_flags() & Regexp::kParseFoldCase) != 0;
      Frag f = Literal(re->runes()[0], foldcase);
      for (int i = 1; i < re->nrunes(); i++) f = Cat(f, Literal(re->runes()[i], foldcase));
      return f;
    }
    case kRegexpAnyChar:
      BeginRange();
      // In UTF-8 the range splits at 0x7F, and the upper part then takes the short form for
      // 0x80-0x10FFFF.
      AddRuneRange(0, Runemax, false);
      return EndRange();
    case kRegexpAnyByte:
      return ByteRange(0x00, 0xFF, false);
    case kRegexpCharClass: {
      CharClass* cc = re->cc();
      if (cc->empty()) {
        failed_ = true;
        LOG(ERROR) << "No ranges in char class";
        return NoMatch();
      }
      // A class that folds ASCII compiles each letter range once, lower case with the fold flag.
      const bool foldascii = cc->FoldsASCII();
      BeginRange();
      for (const RuneRange& r : *cc) {
        // For a class of A-C and a-c, A-C is skipped here and a-c is compiled with the fold flag,
        // which covers both.
        if (foldascii && 'A' <= r.lo && r.hi <= 'Z') continue;
        bool fold = foldascii;
        // Folding is pointless for a range that spans both alphabets or holds no letter at all.
        if ((r.lo <= 'A' && 'z' <= r.hi) || r.hi < 'A' || 'z' < r.lo ||
            ('Z' < r.lo && r.hi < 'a')) {
          fold = false;
        }
        AddRuneRange(r.lo, r.hi, fold);
      }
      return EndRange();
    }
    case kRegexpCapture:
      if (re->cap() < 0) return child_frags[0];
      return Capture(child_frags[0], re->cap());
    case kRegexpBeginLine:
      // Read backwards, a line's end is met where its beginning would be, so the assertions swap.
      // Word boundaries look the same from both sides and need no swap.
      return EmptyWidth(reversed_ ? kEmptyEndLine : kEmptyBeginLine);
    case kRegexpEndLine:
      return EmptyWidth(reversed_ ? kEmptyBeginLine : kEmptyEndLine);
    case kRegexpBeginText:
      return EmptyWidth(reversed_ ? kEmptyEndText : kEmptyBeginText);
    case kRegexpEndText:
      return EmptyWidth(reversed_ ? kEmptyBeginText : kEmptyEndText);
    case kRegexpWordBoundary:
      return EmptyWidth(kEmptyWordBoundary);
    case kRegexpNoWordBoundary:
      return EmptyWidth(kEmptyNonWordBoundary);
    default:
      break;
  }
  failed_ = true;
  LOG(ERROR) << "Missing case in Compiler: " << static_cast<int>(re->op());
  return NoMatch();
}

// Replaces a leading \A (at_end false) or trailing \z (at_end true), looking through
// concatenations and captures at most four levels down, by an empty match; true when one was
// found. *pre is replaced and its reference released.
static bool StripAnchor(Regexp** pre, int depth, bool at_end) {
  Regexp* re = *pre;
  if (re == nullptr || depth >= 4) return false;
  switch (re->op()) {
    case kRegexpConcat:
      if (re->nsub() > 0) {
        const int n = re->nsub();
        const int edge = at_end ? n - 1 : 0;
        // The recursion replaces what it is given and releases the old node, so it works on a
        // reference of its own; if no anchor is found, that reference is dropped below.
        Regexp* sub = re->sub()[edge]->Incref();
        if (StripAnchor(&sub, depth + 1, at_end)) {
          std::unique_ptr<Regexp*[]> subcopy(new Regexp*[n]);
          // The siblings get new references before the old node is released, which could otherwise
          // free them.
          for (int i = 0; i < n; i++) subcopy[i] = i == edge ? sub : re->sub()[i]->Incref();
          *pre = Regexp::Concat(subcopy.get(), n, re->parse_flags());
          re->Decref();
          return true;
        }
        sub->Decref();
      }
      break;
    case kRegexpCapture: {
      Regexp* sub = re->sub()[0]->Incref();
      if (StripAnchor(&sub, depth + 1, at_end)) {
        *pre = Regexp::Capture(sub, re->parse_flags(), re->cap());
        re->Decref();
        return true;
      }
      sub->Decref();
      break;
    }
    case kRegexpBeginText:
    case kRegexpEndText:
      // An anchor at the wrong edge, such as \z at the front, is no anchor for this side and stays
      // in the pattern.
      if ((re->op() == kRegexpEndText) != at_end) break;
      *pre = Regexp::LiteralString(nullptr, 0, re->parse_flags());
      re->Decref();
      return true;
    default:
      break;
  }
  return false;
}

void Compiler::Setup(Regexp::ParseFlags flags, int64_t max_mem) {
  // The encoding is fixed before the walk because it decides how literals and classes turn into
  // bytes.
  if (flags & Regexp::kParseLatin1) encoding_ = kEncodingLatin1;
  max_mem_ = max_mem;
  if (max_mem <= 0) {
    // Zero or a negative budget means no memory limit, but the number of instructions is still
    // bounded.
    max_ninst_ = 100000;
  } else if (static_cast<uint64_t>(max_mem) <= sizeof(Prog)) {
    max_ninst_ = 0;  // not even room for the program
  } else {
    int64_t m = (max_mem - static_cast<int64_t>(sizeof(Prog))) /
                static_cast<int64_t>(sizeof(Prog::Inst));
    // The bound is applied while m is still 64 bits wide, so the conversion to int cannot
    // overflow.
    if (m > (int64_t{1} << 24)) m = int64_t{1} << 24;
    max_ninst_ = static_cast<int>(m);
  }
}

Prog* Compiler::Compile(Regexp* re, bool reversed, int64_t max_mem) {
  Compiler c;
  c.Setup(re->parse_flags(), max_mem);
  c.reversed_ = reversed;

  Regexp* sre = re->Simplify();
  if (sre == nullptr) return nullptr;

  // The anchors become flags of the program and not instructions. Stripping works on the
  // simplified tree, and Finish still gets the original pattern.
  bool is_anchor_start = StripAnchor(&sre, 0, /*at_end=*/false);
  bool is_anchor_end = StripAnchor(&sre, 0, /*at_end=*/true);

  Frag all = c.WalkExponential(sre, Frag(), 2 * c.max_ninst_);
  // Released before the failure check, so that both outcomes free the tree.
  sre->Decref();
  if (c.failed_) return nullptr;

  // The match instruction goes at the end whichever way the program reads.
  c.reversed_ = false;
  all = c.Cat(all, c.Match(0));

  c.prog_->set_reversed(reversed);
  // A reversed program starts at the end of the text, so the pattern's end anchor is the one that
  // fixes its start.
  if (reversed) {
    c.prog_->set_anchor_start(is_anchor_end);
    c.prog_->set_anchor_end(is_anchor_start);
  } else {
    c.prog_->set_anchor_start(is_anchor_start);
    c.prog_->set_anchor_end(is_anchor_end);
  }

  // Stored before the skipping loop is put in front, so an anchored search enters past it. When
  // the pattern is anchored at its start, both entries are the same.
  c.prog_->set_start(all.begin);
  if (!c.prog_->anchor_start()) {
    // Unanchored searches start by skipping any bytes, preferring to skip as few as possible.
    all = c.Cat(c.Star(c.ByteRange(0x00, 0xFF, false), true), all);
  }
  c.prog_->set_start_unanchored(all.begin);

  return c.Finish(re);
}

Prog* Compiler::Finish(Regexp* re) {
  if (failed_) return nullptr;

  // Just the fail instruction is kept when both entries point at it.
  if (prog_->start() == 0 && prog_->start_unanchored() == 0) ninst_ = 1;  // nothing can match

  // The instructions must be handed over first, because the passes below work on the program's own
  // array.
  prog_->set_inst(std::move(inst_), ninst_);
  inst_cap_ = 0;
  prog_->Optimize();
  prog_->Flatten();
  prog_->ComputeByteMap();

  // The required prefix stands at the front of a match, which a reversed program reaches last.
  if (!prog_->reversed()) {
    std::string prefix;
    bool prefix_foldcase;
    if (re->RequiredPrefixForAccel(&prefix, &prefix_foldcase)) {
      prog_->ConfigurePrefixAccel(prefix, prefix_foldcase);
    }
  }

  if (max_mem_ <= 0) {
    prog_->set_dfa_mem(int64_t{1} << 20);
  } else {
    // The DFA gets what is left of the budget after the program object, its instructions and, for
    // a program that can use the bit-state matcher, two bytes per instruction. The size is taken
    // here, after the passes above have run.
    int64_t m = max_mem_ - static_cast<int64_t>(sizeof(Prog));
    m -= prog_->size() * static_cast<int64_t>(sizeof(Prog::Inst));
    if (prog_->can_bit_state()) m -= prog_->size() * static_cast<int64_t>(sizeof(uint16_t));
    if (m < 0) m = 0;
    prog_->set_dfa_mem(m);
  }

  Prog* p = prog_;
  // Gives up ownership, so the compiler's destructor does not delete the program it returns.
  prog_ = nullptr;
  return p;
}

Prog* Regexp::CompileToProg(int64_t max_mem) { return Compiler::Compile(this, false, max_mem); }

// Like the forward version it returns null on failure and otherwise a program the caller owns.
Prog* Regexp::CompileToReverseProg(int64_t max_mem) {
  return Compiler::Compile(this, true, max_mem);
}

}  // namespace rex
