// The parse tree of a regular expression.
//
// A pattern is parsed into a tree of reference-counted Regexp nodes. Each node records its
// operator, the parse flags in force when it was made, whether its subtree is already in the
// simplifier's simple form, and its children: one child is stored in place, two or more in an
// array the node owns. A parent holds one reference on each child; subtrees may be shared, so a
// tree is really a DAG. Reference counts are 16 bits wide: a count that would pass 0xFFFE is
// moved to a process-wide overflow table (guarded by its own lock) and the node's field then
// reads 0xFFFF.
//
// Nothing walks a tree by recursion: destruction, Equal and every walker keep their own stacks,
// so arbitrarily deep trees are handled in constant call-stack space.
//
// Thread safety: a tree is built, read and released by one thread at a time; only the overflow
// table is shared, and it is locked.
#ifndef REX_REGEXP_H_
#define REX_REGEXP_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "rex/regexp_status.h"
#include "util/utf8/rune.h"

namespace rex {

// Operators; the numbers appear in log messages.
enum RegexpOp : uint8_t {
  kRegexpNoMatch = 1,      // matches nothing
  kRegexpEmptyMatch,       // matches the empty string
  kRegexpLiteral,          // rune_
  kRegexpLiteralString,    // runes_[0..nrunes_)
  kRegexpConcat,           // the children in sequence
  kRegexpAlternate,        // one of the children, leftmost preferred
  kRegexpStar,             // child zero or more times
  kRegexpPlus,             // child one or more times
  kRegexpQuest,            // child zero or one time
  kRegexpRepeat,           // child min_ to max_ times; max_ -1 is unbounded
  kRegexpCapture,          // capturing group cap_ (named name_) around the child
  kRegexpAnyChar,          // any rune
  kRegexpAnyByte,          // any byte
  kRegexpBeginLine,        // ^ in multi-line mode
  kRegexpEndLine,          // $ in multi-line mode
  kRegexpWordBoundary,     // ASCII word boundary
  kRegexpNoWordBoundary,   // not an ASCII word boundary
  kRegexpBeginText,        // beginning of the text
  kRegexpEndText,          // end of the text
  kRegexpCharClass,        // one rune of cc_ (or of ccb_ while the parser edits it)
  kRegexpHaveMatch,        // the whole match succeeds with match_id_
  kMaxRegexpOp = kRegexpHaveMatch,
};

class CharClass;
class CharClassBuilder;
class Prog;
class CoalesceWalker;
class FactorAlternationImpl;
class NumCapturesWalker;
class SimplifyWalker;
class ToStringWalker;

class Regexp {
 public:
  enum ParseFlags {
    kParseNoFlags = 0,
    kParseFoldCase = 1 << 0,           // letters match case-insensitively
    kParseLiteral = 1 << 1,            // the whole pattern is literal text
    kParseClassNewline = 1 << 2,       // classes may contain newline
    kParseDotNewline = 1 << 3,         // . matches newline
    kParseOneLine = 1 << 4,            // ^ and $ match only at the ends of the text
    kParseLatin1 = 1 << 5,             // pattern and text are Latin-1, not UTF-8
    kParseNonGreedy = 1 << 6,          // repetitions prefer fewer repetitions
    kParsePerlClasses = 1 << 7,        // \d \s \w \D \S \W
    kParsePerlWordBoundary = 1 << 8,   // \b \B
    kParsePerlExtensions = 1 << 9,     // (?flags), non-greedy forms, \A \z \C \Q..\E, ...
    kParseUnicodeGroups = 1 << 10,     // \p and \P
    kParseNeverNewline = 1 << 11,      // never match newline
    kParseNeverCapture = 1 << 12,      // plain groups do not capture
    kParseWasDollar = 1 << 13,         // on kRegexpEndText: written as $
    kParsePerlLike = kParseClassNewline | kParseOneLine | kParsePerlClasses |
                     kParsePerlWordBoundary | kParsePerlExtensions | kParseUnicodeGroups,
    kParseAllFlags = (1 << 14) - 1,
  };

  // The largest number of children of one node; wider concatenations and alternations are split.
  static constexpr int kMaxNsub = 0xFFFF;

  // A bare node with one reference, no children and no operator data.
  Regexp(RegexpOp op, ParseFlags parse_flags);

  RegexpOp op() const { return static_cast<RegexpOp>(op_); }
  int nsub() const { return nsub_; }
  bool simple() const { return simple_ != 0; }
  ParseFlags parse_flags() const { return static_cast<ParseFlags>(parse_flags_); }
  // The children.
  Regexp** sub() { return nsub_ > 1 ? submany_ : &subone_; }

  // Operator data; each accessor is valid only for its operators.
  int min() const { return min_; }              // kRegexpRepeat
  int max() const { return max_; }              // kRegexpRepeat
  Rune rune() const { return rune_; }           // kRegexpLiteral
  int cap() const { return cap_; }              // kRegexpCapture
  const std::string* name() const { return name_; }  // kRegexpCapture; null when unnamed
  Rune* runes() const { return runes_; }        // kRegexpLiteralString
  int nrunes() const { return nrunes_; }        // kRegexpLiteralString
  CharClass* cc() const { return cc_; }         // kRegexpCharClass
  CharClassBuilder* ccb() const { return ccb_; }  // kRegexpCharClass, while being edited
  int match_id() const { return match_id_; }    // kRegexpHaveMatch

  // Reference counting. Incref returns the node itself; Decref frees the node (and whatever of
  // its subtree is no longer referenced) when the last reference goes.
  Regexp* Incref();
  void Decref();
  // The true reference count, looking into the overflow table when needed.
  int Ref();

  // Constructors. Each returns a node with one reference and consumes the references of the
  // children passed in.
  static Regexp* Plus(Regexp* sub, ParseFlags flags);
  static Regexp* Star(Regexp* sub, ParseFlags flags);
  static Regexp* Quest(Regexp* sub, ParseFlags flags);
  // The array itself stays the caller's. No children gives an empty match (Concat) or no match
  // (AlternateNoFactor); one child is returned as it is.
  static Regexp* Concat(Regexp** subs, int nsubs, ParseFlags flags);
  static Regexp* AlternateNoFactor(Regexp** subs, int nsubs, ParseFlags flags);
  static Regexp* Capture(Regexp* sub, ParseFlags flags, int cap);
  static Regexp* Repeat(Regexp* sub, ParseFlags flags, int min, int max);
  // Fewer than one rune gives an empty match, one rune a kRegexpLiteral.
  static Regexp* LiteralString(const Rune* runes, int nrunes, ParseFlags flags);
  // Takes ownership of `cc`.
  static Regexp* NewCharClass(CharClass* cc, ParseFlags flags);
  static Regexp* HaveMatch(int match_id, ParseFlags flags);

  // Parses a pattern under the flags. Returns the tree with one reference, or null with *status
  // filled in (status may be null).
  static Regexp* Parse(std::string_view s, ParseFlags flags, RegexpStatus* status);

  // Factors common leading pieces out of runs of adjacent alternatives and merges runs of
  // single-rune alternatives into one class. Rewrites sub in place, taking over the references
  // it holds, and returns the new number of entries.
  static int FactorAlternation(Regexp** sub, int nsub, ParseFlags flags);
  // Removes the first n runes of the literal that re begins with (found through the first
  // children of concatenations), tidying concatenations whose first child becomes empty.
  static void RemoveLeadingString(Regexp* re, int n);

  // Exchanges the contents of the two nodes; each keeps its own reference count.
  void Swap(Regexp* that);

  // Structural equality of two trees (null equals only null).
  static bool Equal(Regexp* a, Regexp* b);

  // The number of capturing groups, counted by a walk of at most 1,000,000 visits.
  int NumCaptures();

  // When the tree is a concatenation starting with one or more begin-text anchors followed by a
  // literal: the literal's bytes, its fold-case flag and a new reference to the rest of the
  // concatenation (an empty match when nothing follows). Otherwise false with the outputs cleared.
  bool RequiredPrefix(std::string* prefix, bool* foldcase, Regexp** suffix);
  // The literal every match must begin with, looking through leading captures, for prefix
  // acceleration; false when there is none.
  bool RequiredPrefixForAccel(std::string* prefix, bool* foldcase);

  // Compiles the tree into a program reading the text forwards or backwards. max_mem bounds
  // the program and its DFA memory (0 or less: a default). Null when the pattern is too big.
  Prog* CompileToProg(int64_t max_mem);
  Prog* CompileToReverseProg(int64_t max_mem);

  // Whether this node is in simple form, given that its children's simple fields are set.
  bool ComputeSimple();
  // A new reference to the simple form of the tree, or null when the tree is too big to walk.
  Regexp* Simplify();
  // The tree as pattern text, for log messages; " [truncated]" ends an over-large tree's text.
  std::string ToString();

  template <typename T>
  class Walker;

 private:
  class ParseState;
  friend class ParseState;
  friend class CoalesceWalker;
  friend class FactorAlternationImpl;
  friend class NumCapturesWalker;
  friend class SimplifyWalker;
  friend class ToStringWalker;

  static constexpr uint16_t kMaxRef = 0xFFFF;

  // Nodes are freed through Decref only.
  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // Frees the node and every descendant whose count drops to zero, without recursion.
  void Destroy();
  // Frees a node without children; false (doing nothing) when it has children.
  bool QuickDestroy();

  // Sets the child count, allocating the child array for two or more.
  void AllocSub(int n);
  // Sets the simple field of a node just built over children whose fields are set, and first
  // those of the pieces a wide concatenation or alternation was split into.
  void SetSimpleOfNew();

  // Appends a rune to a kRegexpLiteralString.
  void AddRuneToString(Rune r);

  static Regexp* StarPlusOrQuest(RegexpOp op, Regexp* sub, ParseFlags flags);
  // With can_factor (only the parser asks for it), an alternation is factored first.
  static Regexp* ConcatOrAlternate(RegexpOp op, Regexp** subs, int nsubs, ParseFlags flags,
                                   bool can_factor);
  // The runes of the literal re begins with, its fold-case and Latin-1 flags; none for other nodes.
  static Rune* LeadingString(Regexp* re, int* nrune, ParseFlags* flags);
  // The first piece of re for factoring, or null.
  static Regexp* LeadingRegexp(Regexp* re);
  // re without its first piece; consumes the reference on re and returns one on the result.
  static Regexp* RemoveLeadingRegexp(Regexp* re);
  static bool TopEqual(Regexp* a, Regexp* b);

  uint8_t op_;
  uint8_t simple_;
  uint16_t parse_flags_;
  uint16_t ref_;   // kMaxRef: the count is in the overflow table
  uint16_t nsub_;
  union {
    Regexp** submany_;  // nsub_ > 1
    Regexp* subone_;    // nsub_ <= 1
  };
  // Link of the parser's stack and of the destruction stack.
  Regexp* down_;
  union {
    struct {
      int max_;
      int min_;
    };
    struct {
      int cap_;
      std::string* name_;
    };
    struct {
      int nrunes_;
      Rune* runes_;
    };
    struct {
      CharClass* cc_;
      CharClassBuilder* ccb_;
    };
    Rune rune_;
    int match_id_;
    void* the_union_[2];
  };
};

// Flag arithmetic stays within the defined flags.
inline Regexp::ParseFlags operator|(Regexp::ParseFlags a, Regexp::ParseFlags b) {
  return static_cast<Regexp::ParseFlags>((static_cast<int>(a) | static_cast<int>(b)) &
                                         Regexp::kParseAllFlags);
}
inline Regexp::ParseFlags operator&(Regexp::ParseFlags a, Regexp::ParseFlags b) {
  return static_cast<Regexp::ParseFlags>((static_cast<int>(a) & static_cast<int>(b)) &
                                         Regexp::kParseAllFlags);
}
inline Regexp::ParseFlags operator^(Regexp::ParseFlags a, Regexp::ParseFlags b) {
  return static_cast<Regexp::ParseFlags>((static_cast<int>(a) ^ static_cast<int>(b)) &
                                         Regexp::kParseAllFlags);
}
inline Regexp::ParseFlags operator~(Regexp::ParseFlags a) {
  return static_cast<Regexp::ParseFlags>(~static_cast<int>(a) & Regexp::kParseAllFlags);
}

// Writes the runes as Latin-1 (the low byte of each) or UTF-8 into *bytes.
void ConvertRunesToBytes(bool latin1, const Rune* runes, int nrunes, std::string* bytes);

}  // namespace rex

#endif  // REX_REGEXP_H_
