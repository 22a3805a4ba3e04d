// The compiled program of one regular expression.
//
// A Prog is an array of two-word instructions produced by the compiler and then rewritten in
// place into a flat form: consecutive lists of instructions, each ended by one carrying the last
// flag, whose successors are list heads. It also carries the byte-class map, ByteRange hints and
// the data of the literal-prefix scanners.
//
// Thread safety: built and post-processed on one thread; afterwards read-only, so any number of
// threads may read it and run the prefix scanners and EmptyFlags, which are pure and never
// allocate.
#ifndef REX_PROG_H_
#define REX_PROG_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/internal/call_once.h"

namespace rex {

class DFA;
template <typename Value>
class SparseSetT;

enum InstOp {
  kInstAlt = 0,
  kInstAltMatch,  // an Alt whose one side loops over any byte and whose other side is a match
  kInstByteRange,
  kInstCapture,
  kInstEmptyWidth,
  kInstMatch,
  kInstNop,
  kInstFail,
  kNumInst,
};

// Empty-width conditions.
enum EmptyOp {
  kEmptyBeginLine = 1 << 0,
  kEmptyEndLine = 1 << 1,
  kEmptyBeginText = 1 << 2,
  kEmptyEndText = 1 << 3,
  kEmptyWordBoundary = 1 << 4,
  kEmptyNonWordBoundary = 1 << 5,
  kEmptyAllFlags = (1 << 6) - 1,
};

// Whether c is one of A-Z, a-z, 0-9 and _.
constexpr bool IsWordChar(uint8_t c) {
  return ('A' <= c && c <= 'Z') || ('a' <= c && c <= 'z') || ('0' <= c && c <= '9') ||
         c == '_';
}

class Prog {
 public:
  Prog();
  ~Prog();
  Prog(const Prog&) = delete;
  Prog& operator=(const Prog&) = delete;

  enum Anchor { kUnanchored, kAnchored };
  enum MatchKind { kFirstMatch, kLongestMatch, kFullMatch, kManyMatch };

  class Inst {
   public:
    // Each initialiser expects a zeroed instruction and keeps its last flag.
    void InitAlt(uint32_t out, uint32_t out1);
    void InitByteRange(int lo, int hi, int foldcase, uint32_t out);
    void InitCapture(int cap, uint32_t out);
    void InitEmptyWidth(EmptyOp empty, uint32_t out);
    void InitMatch(int id);
    void InitNop(uint32_t out);
    void InitFail();

    int id(Prog* p) { return static_cast<int>(this - p->inst_.get()); }
    InstOp opcode() const { return static_cast<InstOp>(out_opcode_ & 7); }
    int last() const { return (out_opcode_ >> 3) & 1; }
    int out() const { return static_cast<int>(out_opcode_ >> 4); }
    int out1() const { return static_cast<int>(out1_); }
    int cap() const { return cap_; }
    int lo() const { return lo_; }
    int hi() const { return hi_; }
    int foldcase() const { return hint_foldcase_ & 1; }
    int hint() const { return hint_foldcase_ >> 1; }
    int match_id() const { return match_id_; }
    EmptyOp empty() const { return empty_; }

    // For an AltMatch: whether the looping side is preferred.
    bool greedy(Prog* p) {
      Inst* o = p->inst(out());
      return o->opcode() == kInstByteRange ||
             (o->opcode() == kInstNop && p->inst(o->out())->opcode() == kInstByteRange);
    }

    // For a ByteRange: whether byte c (-1 and 256 never match) is accepted.
    bool Matches(int c) const {
      if (foldcase() && 'A' <= c && c <= 'Z') c += 'a' - 'A';
      return lo_ <= c && c <= hi_;
    }

   private:
    friend class Prog;
    friend class FlattenPass;
    friend class Compiler;
    friend struct PatchList;
    void set_opcode(InstOp op) { out_opcode_ = (out_opcode_ & ~7u) | op; }
    void set_last() { out_opcode_ |= 1u << 3; }
    void set_out(int out) { out_opcode_ = (out_opcode_ & 15u) | (static_cast<uint32_t>(out) << 4); }
    void set_out_opcode(int out, InstOp op) {
      out_opcode_ = (static_cast<uint32_t>(out) << 4) | (last() << 3) | op;
    }

    uint32_t out_opcode_;
    union {
      uint32_t out1_;
      int32_t cap_;
      int32_t match_id_;
      struct {
        uint8_t lo_;
        uint8_t hi_;
        uint16_t hint_foldcase_;
      };
      EmptyOp empty_;
    };
  };

  static_assert(sizeof(Inst) == 8, "an instruction is two words");

  Inst* inst(int id) { return &inst_[id]; }
  int start() const { return start_; }
  int start_unanchored() const { return start_unanchored_; }
  void set_start(int start) { start_ = start; }
  void set_start_unanchored(int start) { start_unanchored_ = start; }
  int size() const { return size_; }
  bool reversed() const { return reversed_; }
  void set_reversed(bool reversed) { reversed_ = reversed; }
  int list_count() const { return list_count_; }
  int inst_count(InstOp op) const { return inst_count_[op]; }
  const uint16_t* list_heads() const { return list_heads_.get(); }
  size_t bit_state_text_max_size() const { return bit_state_text_max_size_; }
  int64_t dfa_mem() const { return dfa_mem_; }
  void set_dfa_mem(int64_t dfa_mem) { dfa_mem_ = dfa_mem; }
  bool anchor_start() const { return anchor_start_; }
  void set_anchor_start(bool b) { anchor_start_ = b; }
  bool anchor_end() const { return anchor_end_; }
  void set_anchor_end(bool b) { anchor_end_ = b; }
  int bytemap_range() const { return bytemap_range_; }
  const uint8_t* bytemap() const { return bytemap_; }
  bool can_prefix_accel() const { return prefix_size_ != 0; }
  bool prefix_foldcase() const { return prefix_foldcase_; }
  size_t prefix_size() const { return prefix_size_; }
  bool can_bit_state() const { return list_heads_ != nullptr; }

  // Takes over an array of n instructions from the compiler.
  void set_inst(std::unique_ptr<Inst[]> inst, int n) {
    inst_ = std::move(inst);
    size_ = n;
  }

  // Bypasses Nop chains and marks Alts that only ever loop over any byte or match.
  void Optimize();
  // Rewrites the program into lists (once).
  void Flatten();
  // Computes the byte classes of the flat program.
  void ComputeByteMap();
  // Sets up the literal-prefix scanner.
  void ConfigurePrefixAccel(const std::string& prefix, bool prefix_foldcase);

  // The first position in [data, data + size) where the prefix may start, or null.
  const void* PrefixAccel(const void* data, size_t size) const {
    if (prefix_foldcase_) return PrefixAccel_ShiftDFA(data, size);
    if (prefix_size_ == 1) return ::memchr(data, prefix_front_, size);
    return PrefixAccel_FrontAndBack(data, size);
  }
  const void* PrefixAccel_ShiftDFA(const void* data, size_t size) const;
  // The first whole occurrence of a prefix of two or more bytes: candidates are found by the
  // prefix's first, second and last bytes, and only those whose other bytes agree are returned.
  const void* PrefixAccel_FrontAndBack(const void* data, size_t size) const;

  // The empty-width conditions that hold at p, which lies within context.
  static uint32_t EmptyFlags(std::string_view context, const char* p);

  // The matching engines. Each searches text, which lies within context (a null context means
  // the text itself), and fills up to nmatch submatch views (entry 0 the whole match).
  // kFullMatch anchors the search at both ends of the text.

  // The NFA (rex/nfa.h): every pattern, any number of submatches.
  bool SearchNFA(std::string_view text, std::string_view context, Anchor anchor, MatchKind kind,
                 std::string_view* match, int nmatch);

  // The engines below are defined where each is built; rex/internal/engines.h says which are,
  // and nothing calls one that is not.

  // The lazy DFA: whether there is a match and where it ends (or starts, for a reversed
  // program); *failed is set when it gives up.
  bool SearchDFA(std::string_view text, std::string_view context, Anchor anchor, MatchKind kind,
                 std::string_view* match0, bool* failed, SparseSetT<void>* matches);
  // The program's DFA for kind, made on first use: one serves first-match or many-match
  // searches (a program runs only one of the two), the other longest-match ones.
  DFA* GetDFA(MatchKind kind);
  static void DeleteDFA(DFA* dfa);

  // Whether the program is one-pass; the first call decides.
  bool IsOnePass();
  // The one-pass matcher: anchored searches with at most five submatches.
  bool SearchOnePass(std::string_view text, std::string_view context, Anchor anchor,
                     MatchKind kind, std::string_view* match, int nmatch);
  // The bit-state matcher: texts within bit_state_text_max_size().
  bool SearchBitState(std::string_view text, std::string_view context, Anchor anchor,
                      MatchKind kind, std::string_view* match, int nmatch);

 private:
  friend class FlattenPass;
  void ComputeHints(Inst* begin, Inst* end);

  // The one-pass node table: nodes of bytemap_range_ + 1 words (rex/onepass.cc).
  bool did_onepass_ = false;
  std::unique_ptr<uint32_t[]> onepass_nodes_;

  bool anchor_start_ = false;
  bool anchor_end_ = false;
  bool reversed_ = false;
  bool did_flatten_ = false;
  int start_ = 0;
  int start_unanchored_ = 0;
  int size_ = 0;
  int bytemap_range_ = 0;
  bool prefix_foldcase_ = false;
  size_t prefix_size_ = 0;
  union {
    uint64_t* prefix_dfa_;  // case-folded: 256 transition words, owned
    struct {
      int prefix_front_;
      int prefix_back_;
    };
  };
  std::unique_ptr<char[]> prefix_bytes_;  // not case-folded: the whole prefix
  int list_count_ = 0;
  int inst_count_[kNumInst] = {};
  std::unique_ptr<uint16_t[]> list_heads_;
  size_t bit_state_text_max_size_ = 0;
  std::unique_ptr<Inst[]> inst_;
  int64_t dfa_mem_ = 0;
  uint8_t bytemap_[256] = {};

  core::once_flag dfa_first_once_;
  core::once_flag dfa_longest_once_;
  DFA* dfa_first_ = nullptr;
  DFA* dfa_longest_ = nullptr;
};

}  // namespace rex

#endif  // REX_PROG_H_
