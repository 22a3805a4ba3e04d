/*
 * Turns a linked instruction graph into flat lists for matchers to walk, derives byte classes and
 * skip hints from those lists, and searches text for a literal prefix. Optimize expects the graph
 * form: it bypasses Nops and turns some Alts into AltMatch, which Flatten then lays out,
 * dissolving the plain Alts into list order. Flatten runs once, numbering the lists first and
 * replacing those numbers with instruction offsets at the end. ComputeByteMap reads the last()
 * marks that Flatten sets, so it belongs after it. ConfigurePrefixAccel prepares one of two prefix
 * searches, a shift DFA when case is folded and a vector search otherwise.
 */
#include "rex/prog.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/log/check.h"
#include "rex/bitmap256.h"
#include "rex/internal/prefix_scan.h"
#include "rex/sparse_set.h"

namespace rex {

void Prog::Inst::InitAlt(uint32_t out, uint32_t out1) {
  set_out_opcode(static_cast<int>(out), kInstAlt);
  out1_ = out1;
}

void Prog::Inst::InitByteRange(int lo, int hi, int foldcase, uint32_t out) {
  set_out_opcode(static_cast<int>(out), kInstByteRange);
  lo_ = static_cast<uint8_t>(lo & 0xFF);
  hi_ = static_cast<uint8_t>(hi & 0xFF);
  // Bit 0 holds the case folding. The other 15 bits must start at zero, because ComputeHints ORs a
  // skip distance into them.
  hint_foldcase_ = static_cast<uint16_t>(foldcase & 1);
}

void Prog::Inst::InitCapture(int cap, uint32_t out) {
  set_out_opcode(static_cast<int>(out), kInstCapture);
  cap_ = cap;
}

void Prog::Inst::InitEmptyWidth(EmptyOp empty, uint32_t out) {
  set_out_opcode(static_cast<int>(out), kInstEmptyWidth);
  empty_ = empty;
}

void Prog::Inst::InitMatch(int id) {
  set_opcode(kInstMatch);
  match_id_ = id;
}

void Prog::Inst::InitNop(uint32_t) { set_opcode(kInstNop); }

void Prog::Inst::InitFail() { set_opcode(kInstFail); }

Prog::Prog() : prefix_dfa_(nullptr) {}

Prog::~Prog() {
  DeleteDFA(dfa_longest_);
  DeleteDFA(dfa_first_);
  // The table from BuildShiftDFA exists only for a case-folding prefix, so prefix_foldcase_
  // decides whether there is anything to free.
  if (prefix_foldcase_) delete[] prefix_dfa_;
}

// Whether id leads to a Match through Captures and Nops only.
static bool IsMatch(Prog* prog, int id) {
  for (;;) {
    Prog::Inst* ip = prog->inst(id);
    switch (ip->opcode()) {
      case kInstCapture:
      case kInstNop:
        id = ip->out();
        break;
      case kInstMatch:
        return true;
      default:
        return false;
    }
  }
}

// Whether ip takes any byte and goes straight back to alt, as the body of a byte-wise "match
// anything" loop does.
static bool IsAnyByteLoop(Prog::Inst* ip, int alt) {
  return ip->opcode() == kInstByteRange && ip->out() == alt && ip->lo() == 0x00 &&
         ip->hi() == 0xFF;
}

// Works in two passes over the instructions reachable from start_. The second relies on the first
// having bypassed the Nops, since IsAnyByteLoop looks at the direct target of an Alt.
void Prog::Optimize() {
  SparseSet q(size_);
  auto add = [&q](int id) {
    // Id 0 serves as "no successor" here and is never queued.
    if (id != 0) q.insert(id);
  };
  auto skip_nops = [this](int j) {
    while (j != 0 && inst(j)->opcode() == kInstNop) j = inst(j)->out();
    return j;
  };

  add(start_);
  // The set doubles as a work queue: ids added in the body are visited later in the same loop, so
  // end() has to be read again at each step.
  for (auto i = q.begin(); i != q.end(); ++i) {
    Inst* ip = inst(*i);
    int j = skip_nops(ip->out());
    ip->set_out(j);
    add(j);
    if (ip->opcode() == kInstAlt) {
      j = skip_nops(ip->out1());
      ip->out1_ = static_cast<uint32_t>(j);
      add(j);
    }
  }

  q.clear();
  add(start_);
  for (auto i = q.begin(); i != q.end(); ++i) {
    int id = *i;
    Inst* ip = inst(id);
    add(ip->out());
    if (ip->opcode() != kInstAlt) continue;
    add(ip->out1());
    Inst* j = inst(ip->out());
    Inst* k = inst(ip->out1());
    // One branch loops over any byte back to this Alt and the other reaches a Match without
    // consuming input, so from here the rest of the text matches whatever its bytes. The order of
    // the branches tells whether looping or stopping is preferred, so both orders are accepted and
    // kept.
    if ((IsAnyByteLoop(j, id) && IsMatch(this, ip->out1())) ||
        (IsMatch(this, ip->out()) && IsAnyByteLoop(k, id))) {
      ip->set_opcode(kInstAltMatch);
    }
  }
}

// The three passes of Flatten with their shared scratch space.
class FlattenPass {
 public:
  explicit FlattenPass(Prog* prog)
      : prog_(prog), rootmap_(prog->size_), predmap_(prog->size_), reachable_(prog->size_) {
    stk_.reserve(prog->size_);
  }

  void Run();

 private:
  void AddRoot(int id) {
    // Lists are numbered in order of insertion, and set_new needs an id not yet present, hence the
    // test.
    if (!rootmap_.has_index(id)) rootmap_.set_new(id, rootmap_.size());
  }
  void AddPred(int id, int pred) {
    if (!predmap_.has_index(id)) {
      predmap_.set_new(id, static_cast<int>(predvec_.size()));
      predvec_.emplace_back();
    }
    predvec_[predmap_.get_existing(id)].push_back(pred);
  }
  void MarkSuccessors();
  void MarkDominator(int root);
  void EmitList(int root, std::vector<Prog::Inst>* flat);

  Prog* prog_;
  // Maps the instruction id at the head of a list to the number of that list.
  SparseArray<int> rootmap_;
  // Maps an instruction id to its entry in predvec_, which holds the Alt and AltMatch instructions
  // that lead to it.
  SparseArray<int> predmap_;
  std::vector<std::vector<int>> predvec_;
  // Scratch for one walk at a time: each pass clears reachable_ and stk_ before use.
  SparseSet reachable_;
  std::vector<int> stk_;
};

// Finds the first list heads and records the predecessors. Whatever follows a ByteRange, Capture
// or EmptyWidth must head a list, because a matcher arrives there by a jump and not by reading on.
void FlattenPass::MarkSuccessors() {
  // The order matters: it gives these three the list numbers 0, 1 and 2, which Run uses to find
  // the new start instructions. When both starts are the same instruction, the second call adds
  // nothing.
  AddRoot(0);
  AddRoot(prog_->start_unanchored());
  AddRoot(prog_->start());
  reachable_.clear();
  stk_.clear();
  stk_.push_back(prog_->start_unanchored());
  while (!stk_.empty()) {
    int id = stk_.back();
    stk_.pop_back();
    while (!reachable_.contains(id)) {
      reachable_.insert_new(id);
      Prog::Inst* ip = prog_->inst(id);
      switch (ip->opcode()) {
        case kInstAlt:
        case kInstAltMatch:
          AddPred(ip->out(), id);
          AddPred(ip->out1(), id);
          stk_.push_back(ip->out1());
          id = ip->out();
          continue;
        case kInstByteRange:
        case kInstCapture:
        case kInstEmptyWidth:
          AddRoot(ip->out());
          id = ip->out();
          continue;
        case kInstNop:
          id = ip->out();
          continue;
        default:
          break;
      }
      break;
    }
  }
}

// Walks from root through Alts and Nops up to other list heads, then makes a head of each
// instruction met that also has a predecessor outside the walk. Without this, EmitList would copy
// such a shared part into several lists.
void FlattenPass::MarkDominator(int root) {
  reachable_.clear();
  stk_.clear();
  stk_.push_back(root);
  while (!stk_.empty()) {
    int id = stk_.back();
    stk_.pop_back();
    while (!reachable_.contains(id)) {
      reachable_.insert_new(id);
      if (id != root && rootmap_.has_index(id)) break;  // another list begins here
      Prog::Inst* ip = prog_->inst(id);
      if (ip->opcode() == kInstAlt || ip->opcode() == kInstAltMatch) {
        stk_.push_back(ip->out1());
        id = ip->out();
      } else if (ip->opcode() == kInstNop) {
        id = ip->out();
      } else {
        break;
      }
    }
  }
  for (int id : reachable_) {
    if (!predmap_.has_index(id)) continue;
    for (int pred : predvec_[predmap_.get_existing(id)]) {
      if (!reachable_.contains(pred)) {
        // Also reached from outside this root's tree: it must head a list of its own.
        AddRoot(id);
        break;
      }
    }
  }
}

// Appends the list of root to flat. The out of a copied instruction is a list number for now,
// since the offsets of later lists are not yet known.
void FlattenPass::EmitList(int root, std::vector<Prog::Inst>* flat) {
  reachable_.clear();
  stk_.clear();
  stk_.push_back(root);
  while (!stk_.empty()) {
    int id = stk_.back();
    stk_.pop_back();
    while (!reachable_.contains(id)) {
      reachable_.insert_new(id);
      // A part that has its own list is not copied: a Nop leading to that list takes its place.
      if (id != root && rootmap_.has_index(id)) {
        flat->emplace_back();
        flat->back().set_out_opcode(rootmap_.get_existing(id), kInstNop);
        break;
      }
      Prog::Inst* ip = prog_->inst(id);
      switch (ip->opcode()) {
        case kInstAltMatch:
          flat->emplace_back();
          // These are offsets in flat, not list numbers. For an AltMatch at index 5 the size is
          // already 6, so out is 6 and out1 is 7: each branch begins with a single instruction,
          // and the two follow directly.
          flat->back().set_out_opcode(static_cast<int>(flat->size()), kInstAltMatch);
          flat->back().out1_ = static_cast<uint32_t>(flat->size() + 1);
          [[fallthrough]];
        case kInstAlt:
          // The preferred branch is followed at once and the other waits on the stack, so position
          // in the list expresses priority. An instruction reached twice keeps its earlier,
          // preferred place.
          stk_.push_back(ip->out1());
          id = ip->out();
          continue;
        case kInstByteRange:
        case kInstCapture:
        case kInstEmptyWidth:
          flat->push_back(*ip);
          flat->back().set_out(rootmap_.get_existing(ip->out()));
          break;
        case kInstNop:
          id = ip->out();
          continue;
        case kInstMatch:
        case kInstFail:
          flat->push_back(*ip);
          break;
        default:
          break;
      }
      break;
    }
  }
}

void FlattenPass::Run() {
  Prog* p = prog_;
  MarkSuccessors();

  // A sorted copy, because MarkDominator adds to rootmap_ during the loop below.
  std::vector<SparseArray<int>::IndexValue> sorted(rootmap_.begin(), rootmap_.end());
  std::sort(sorted.begin(), sorted.end(), SparseArray<int>::less);
  // Goes from the highest id down and stops before sorted[0], which is instruction 0. With four
  // roots, i takes the values 3, 2 and 1.
  for (size_t i = sorted.size(); i-- > 1;) {
    int id = sorted[i].index();
    if (id != p->start_unanchored() && id != p->start()) MarkDominator(id);
  }

  std::vector<int> flatmap(rootmap_.size());
  std::vector<Prog::Inst> flat;
  flat.reserve(p->size_);
  for (const auto& root : rootmap_) {
    int begin = static_cast<int>(flat.size());
    flatmap[root.value()] = begin;
    EmitList(root.index(), &flat);
    flat.back().set_last();
    // Hints are distances within one list, so they can be computed before the outs are final.
    p->ComputeHints(flat.data() + begin, flat.data() + flat.size());
  }

  p->list_count_ = rootmap_.size();
  for (int& n : p->inst_count_) n = 0;
  for (Prog::Inst& in : flat) {
    // Replaces list numbers with the offsets where the lists begin. AltMatch already holds
    // offsets, and mapping them again would corrupt them.
    if (in.opcode() != kInstAltMatch) in.set_out(flatmap[in.out()]);
    p->inst_count_[in.opcode()]++;
  }

  if (p->start_unanchored() != 0) {
    // Compares the old starts, so it must come before the setters. If they are equal, list 2
    // belongs to some other instruction or does not exist, and list 1 serves for both.
    int start = p->start() == p->start_unanchored() ? flatmap[1] : flatmap[2];
    p->set_start_unanchored(flatmap[1]);
    p->set_start(start);
  }

  int n = static_cast<int>(flat.size());
  std::unique_ptr<Prog::Inst[]> inst(new Prog::Inst[n]);
  memcpy(static_cast<void*>(inst.get()), flat.data(), n * sizeof(Prog::Inst));
  p->set_inst(std::move(inst), n);

  if (n <= 512) {
    // Maps an instruction offset back to its list number, with 0xFFFF for offsets that head no
    // list.
    p->list_heads_.reset(new uint16_t[n]);
    std::fill_n(p->list_heads_.get(), n, uint16_t{0xFFFF});
    for (int i = 0; i < p->list_count_; i++) p->list_heads_[flatmap[i]] = static_cast<uint16_t>(i);
  }

  // The bit-state matcher's visited bitmap may hold at most 262144 bits.
  constexpr int kMaxBits = 262144;
  // With 100 lists the limit is 262144 / 100 - 1 = 2620 bytes; counting the position after the
  // last byte, that makes 100 * 2621 = 262100 bits.
  p->bit_state_text_max_size_ = p->list_count_ > kMaxBits
                                    ? ~size_t{0}
                                    : static_cast<size_t>(kMaxBits / p->list_count_ - 1);
}

void Prog::Flatten() {
  if (did_flatten_) return;
  did_flatten_ = true;
  FlattenPass(this).Run();
}

// Gives a ByteRange the distance to the next instruction in its list that could take one of the
// same bytes; those in between cannot. In the list [a-c], [x-z], [b] the first gets 2, which
// passes over [x-z]. A hint of 0 means that no later instruction qualifies. The walk runs
// backwards so that the colours describe later instructions.
void Prog::ComputeHints(Inst* begin, Inst* end) {
  // For each byte range, the colour of a split is the nearest later instruction that claims
  // the bytes up to it; a non-ByteRange claims them all.
  Bitmap256 splits;
  int colors[256];
  const int endid = static_cast<int>(end - begin);
  int first = endid;
  int id = 0;
  auto recolor = [&](int lo, int hi) {
    // A set bit marks the last byte of a run of one colour. Cutting the run just before lo copies
    // its colour to the left part, so bytes outside the range keep theirs.
    if (lo > 0 && !splits.Test(lo - 1)) {
      splits.Set(lo - 1);
      colors[lo - 1] = colors[splits.FindNextSetBit(lo)];
    }
    // Bit 255 is always set, so hi + 1 stays within the map.
    if (!splits.Test(hi)) {
      splits.Set(hi);
      colors[hi] = colors[splits.FindNextSetBit(hi + 1)];
    }
    for (int c = lo; c < 256;) {
      int next = splits.FindNextSetBit(c);
      first = std::min(first, colors[next]);
      colors[next] = id;
      if (next == hi) break;
      c = next + 1;
    }
  };

  splits.Set(255);
  colors[255] = endid;
  for (id = endid - 1; id >= 0; id--) {
    Inst* ip = begin + id;
    if (ip->opcode() != kInstByteRange) {
      splits.Clear();
      splits.Set(255);
      colors[255] = id;
      continue;
    }
    first = endid;
    recolor(ip->lo(), ip->hi());
    // A folding range also takes the upper case of its letters, so those bytes are claimed too.
    // `first` is not reset in between and ends as the nearest over both parts.
    if (ip->foldcase() && ip->lo() <= 'z' && ip->hi() >= 'a') {
      int foldlo = std::max(ip->lo(), static_cast<int>('a'));
      int foldhi = std::min(ip->hi(), static_cast<int>('z'));
      recolor(foldlo - 'a' + 'A', foldhi - 'a' + 'A');
    }
    if (first != endid) {
      // 15 bits are available. A clipped distance still lands before the true target, so it skips
      // less but nothing relevant.
      int hint = std::min(first - id, 32767);
      ip->hint_foldcase_ |= static_cast<uint16_t>(hint << 1);
    }
  }
}

namespace {

// Partitions the byte values into classes that every ByteRange and condition treats alike.
class ByteMapBuilder {
 public:
  ByteMapBuilder() {
    splits_.Set(255);
    // Colours start at 256 so that they cannot be confused with the class numbers from 0 to 255
    // that Build hands out through the same Recolor.
    colors_[255] = 256;
    nextcolor_ = 257;
  }

  void Mark(int lo, int hi) {
    if (lo == 0 && hi == 255) return;  // splits nothing
    ranges_.emplace_back(lo, hi);
  }

  // Splits the classes by the union of the ranges marked since the last call. Marking [a-c] and
  // [x-z] together moves both from colour 256 to 257, so they share a class; merged separately,
  // they would get different ones.
  void Merge() {
    for (const auto& [lo, hi] : ranges_) {
      if (lo > 0 && !splits_.Test(lo - 1)) {
        splits_.Set(lo - 1);
        colors_[lo - 1] = colors_[splits_.FindNextSetBit(lo)];
      }
      if (!splits_.Test(hi)) {
        splits_.Set(hi);
        colors_[hi] = colors_[splits_.FindNextSetBit(hi + 1)];
      }
      for (int c = lo; c < 256;) {
        int next = splits_.FindNextSetBit(c);
        colors_[next] = Recolor(colors_[next]);
        if (next == hi) break;
        c = next + 1;
      }
    }
    colormap_.clear();
    ranges_.clear();
  }

  // Renumbers the colours from 0 in order of first appearance. After the example of [a-c] and
  // [x-z] merged together, those bytes are class 1, all others class 0, and the range is 2. Marks
  // must be merged first, which also leaves colormap_ empty for this numbering.
  void Build(uint8_t* bytemap, int* bytemap_range) {
    nextcolor_ = 0;
    for (int c = 0; c < 256;) {
      int next = splits_.FindNextSetBit(c);
      uint8_t b = static_cast<uint8_t>(Recolor(colors_[next]));
      while (c <= next) bytemap[c++] = b;
    }
    *bytemap_range = nextcolor_;
  }

 private:
  int Recolor(int oldcolor) {
    for (const auto& [from, to] : colormap_) {
      // Matching `to` as well leaves a run alone when an overlapping range of the same batch has
      // already recoloured it.
      if (from == oldcolor || to == oldcolor) return to;
    }
    int newcolor = nextcolor_++;
    colormap_.emplace_back(oldcolor, newcolor);
    return newcolor;
  }

  Bitmap256 splits_;
  int colors_[256];
  int nextcolor_;
  std::vector<std::pair<int, int>> colormap_;
  std::vector<std::pair<int, int>> ranges_;
};

}  // namespace

void Prog::ComputeByteMap() {
  ByteMapBuilder builder;
  bool marked_line = false;
  bool marked_word = false;
  for (int id = 0; id < size_; id++) {
    Inst* ip = inst(id);
    if (ip->opcode() == kInstByteRange) {
      int lo = ip->lo();
      int hi = ip->hi();
      builder.Mark(lo, hi);
      if (ip->foldcase() && lo <= 'z' && hi >= 'a') {
        int foldlo = std::max(lo, static_cast<int>('a'));
        int foldhi = std::min(hi, static_cast<int>('z'));
        builder.Mark(foldlo - 'a' + 'A', foldhi - 'a' + 'A');
      }
      // Ranges of one list leading to the same place can share a class.
      if (!ip->last() && id + 1 < size_ && inst(id + 1)->opcode() == kInstByteRange &&
          ip->out() == inst(id + 1)->out()) {
        // Leaves the range pending; the next instruction is a ByteRange too, so a Merge is sure to
        // follow.
        continue;
      }
      builder.Merge();
    } else if (ip->opcode() == kInstEmptyWidth) {
      // Line conditions depend on whether a neighbouring byte is a newline, so it needs a class of
      // its own. One split is enough for the whole program.
      if ((ip->empty() & (kEmptyBeginLine | kEmptyEndLine)) && !marked_line) {
        builder.Mark('\n', '\n');
        builder.Merge();
        marked_line = true;
      }
      if ((ip->empty() & (kEmptyWordBoundary | kEmptyNonWordBoundary)) && !marked_word) {
        // All runs of word bytes form one batch and all other runs a second, so no class mixes the
        // two kinds, while digits and letters are not split from each other.
        for (bool word : {true, false}) {
          for (int c = 0; c < 256;) {
            if (IsWordChar(static_cast<uint8_t>(c)) != word) {
              c++;
              continue;
            }
            int lo = c;
            while (c < 256 && IsWordChar(static_cast<uint8_t>(c)) == word) c++;
            builder.Mark(lo, c - 1);
          }
          builder.Merge();
        }
        marked_word = true;
      }
    }
  }
  builder.Build(bytemap_, &bytemap_range_);
}

// The shift DFA keeps its state as a shift amount: state k is 6k, and the transition word of a
// byte holds the next state of every state d in bits 6d to 6d+5. State 9 is the final state.
static uint64_t* BuildShiftDFA(const std::string& prefix) {
  const int size = static_cast<int>(prefix.size());
  uint16_t nfa[256] = {};
  // Bit i + 1 means that the first i + 1 bytes of the prefix have just been read. Bit 0, set for
  // all bytes below, is the start, where a new attempt may begin at any byte.
  for (int i = 0; i < size; i++) nfa[static_cast<uint8_t>(prefix[i])] |= 1 << (i + 1);
  for (uint16_t& s : nfa) s |= 1;

  uint16_t states[10] = {};
  states[0] = 1;
  for (int d = 0; d < size; d++) {
    uint16_t next = nfa[static_cast<uint8_t>(prefix[d])] & ((states[d] << 1) | 1);
    // states[d] is the bit set after d bytes of the prefix, with the complete prefix put at 9.
    // Unused entries stay 0 and match no `next`, which always has bit 0.
    states[d + 1 == size ? 9 : d + 1] = next;
  }

  std::string bytes = prefix;
  std::sort(bytes.begin(), bytes.end());
  bytes.erase(std::unique(bytes.begin(), bytes.end()), bytes.end());

  uint64_t* dfa = new uint64_t[256]();
  for (int d = 0; d < size; d++) {
    for (char ch : bytes) {
      uint8_t b = static_cast<uint8_t>(ch);
      // For "abab", reading 'a' in state 3 ("aba") leaves bits 0 and 1, which is state 1, so the
      // word of 'a' gets 6 << 18.
      uint16_t next = nfa[b] & ((states[d] << 1) | 1);
      int k = 0;
      while (k < 10 && states[k] != next) k++;
      if (k == 10) k = 0;
      uint64_t bits = static_cast<uint64_t>(6 * k) << (6 * d);
      dfa[b] |= bits;
      // The prefix is expected in lower case: its letters are copied to their upper-case bytes,
      // not the reverse.
      if ('a' <= b && b <= 'z') dfa[b - 'a' + 'A'] |= bits;
    }
  }
  // State 9 has shift 54 and leads back to itself on each byte, which keeps a match visible at the
  // end of a block.
  for (int b = 0; b < 256; b++) dfa[b] |= uint64_t{54} << 54;
  return dfa;
}

void Prog::ConfigurePrefixAccel(const std::string& prefix, bool prefix_foldcase) {
  if (prefix.empty()) return;
  prefix_foldcase_ = prefix_foldcase;
  if (prefix_foldcase) {
    // Ten states of 6 bits take 60 bits of a word, and an eleventh would not fit. Of a longer
    // prefix just the first 9 bytes are searched, so a hit does not prove the rest.
    prefix_size_ = std::min<size_t>(prefix.size(), 9);
    prefix_dfa_ = BuildShiftDFA(prefix.substr(0, prefix_size_));
  } else {
    prefix_size_ = prefix.size();
    prefix_front_ = static_cast<uint8_t>(prefix.front());
    prefix_back_ = static_cast<uint8_t>(prefix.back());
    prefix_bytes_ = std::make_unique<char[]>(prefix.size());
    std::memcpy(prefix_bytes_.get(), prefix.data(), prefix.size());
  }
}

// Returns the start of the first occurrence of the searched prefix, or null.
const void* Prog::PrefixAccel_ShiftDFA(const void* data, size_t size) const {
  if (size < prefix_size_) return nullptr;
  const uint64_t* dfa = prefix_dfa_;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint8_t* endp = p + size;
  const size_t n = prefix_size_;
  uint64_t curr = 0;

  // One load and one shift per byte; the final state maps to itself, so a match anywhere in
  // the block is still visible at its end.
  const uint8_t* endp8 = p + (size & ~size_t{7});
  for (; p != endp8; p += 8) {
    // Only the low 6 bits of a state are meaningful; the mask drops the rest of the shifted word.
    uint64_t s0 = dfa[p[0]] >> (curr & 63);
    uint64_t s1 = dfa[p[1]] >> (s0 & 63);
    uint64_t s2 = dfa[p[2]] >> (s1 & 63);
    uint64_t s3 = dfa[p[3]] >> (s2 & 63);
    uint64_t s4 = dfa[p[4]] >> (s3 & 63);
    uint64_t s5 = dfa[p[5]] >> (s4 & 63);
    uint64_t s6 = dfa[p[6]] >> (s5 & 63);
    uint64_t s7 = dfa[p[7]] >> (s6 & 63);
    if ((s7 & 63) == 54) {
      // s0 is the state after p[0], so the match ends at p + 1 and begins n bytes earlier. That
      // may lie in the previous block: with n = 3, a match seen first in s1 starts at p - 1.
      if ((s0 & 63) == 54) return p + 1 - n;
      if ((s1 & 63) == 54) return p + 2 - n;
      if ((s2 & 63) == 54) return p + 3 - n;
      if ((s3 & 63) == 54) return p + 4 - n;
      if ((s4 & 63) == 54) return p + 5 - n;
      if ((s5 & 63) == 54) return p + 6 - n;
      if ((s6 & 63) == 54) return p + 7 - n;
      return p + 8 - n;
    }
    curr = s7;
  }
  while (p != endp) {
    curr = dfa[*p++] >> (curr & 63);
    if ((curr & 63) == 54) return p - n;
  }
  return nullptr;
}

const void* Prog::PrefixAccel_FrontAndBack(const void* data, size_t size) const {
  // The processor is queried on the first call and the answer kept for later ones.
  static const bool avx2 = internal::CpuHasAvx2();
  const char* p = static_cast<const char*>(data);
  return avx2 ? internal::FindPrefixAvx2(p, size, prefix_bytes_.get(), prefix_size_)
              : internal::FindPrefixSse2(p, size, prefix_bytes_.get(), prefix_size_);
}

// The conditions that hold at p, which must lie within context or at its end. In "ab\n" at offset
// 2 they are end of line and word boundary. The tests against begin and end come first, so that
// p[-1] and p[0] are read only inside context.
uint32_t Prog::EmptyFlags(std::string_view context, const char* p) {
  const char* begin = context.data();
  const char* end = begin + context.size();
  uint32_t flags = 0;
  if (p == begin) {
    flags |= kEmptyBeginText | kEmptyBeginLine;
  } else if (p[-1] == '\n') {
    flags |= kEmptyBeginLine;
  }
  if (p == end) {
    flags |= kEmptyEndText | kEmptyEndLine;
  } else if (p[0] == '\n') {
    flags |= kEmptyEndLine;
  }
  if (begin != end) {
    bool before = p != begin && IsWordChar(static_cast<uint8_t>(p[-1]));
    bool after = p != end && IsWordChar(static_cast<uint8_t>(p[0]));
    if (before != after) flags |= kEmptyWordBoundary;
  }
  // Exactly one of the two word flags is set at any position, and an empty context counts as no
  // boundary.
  if (!(flags & kEmptyWordBoundary)) flags |= kEmptyNonWordBoundary;
  return flags;
}

}  // namespace rex
