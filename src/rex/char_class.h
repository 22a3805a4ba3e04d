// Character classes of the pattern tree.
//
// CharClassBuilder is the mutable form the parser edits: an ordered set of rune ranges that are
// always disjoint and never adjacent (adjacent ranges are merged on insertion), the exact number
// of runes they hold, and two 26-bit bitmaps recording which ASCII letters are in the class
// (bit i of upper_ for 'A'+i, of lower_ for 'a'+i). CharClass is the finished, immutable form: one
// allocation holding a small header and the sorted ranges behind it.
//
// Neither type is thread-safe; a finished class may be read from any number of threads.
#ifndef REX_CHAR_CLASS_H_
#define REX_CHAR_CLASS_H_

#include <cstdint>
#include <set>

#include "rex/regexp.h"
#include "util/utf8/rune.h"

namespace rex {

struct RuneRange {
  RuneRange() : lo(0), hi(0) {}
  RuneRange(Rune l, Rune h) : lo(l), hi(h) {}
  Rune lo;
  Rune hi;
};

// Orders a before b when a lies wholly below b. Overlapping ranges compare equal, so looking up
// [r, r] in a set of disjoint ranges finds the range that contains r.
struct RuneRangeLess {
  bool operator()(const RuneRange& a, const RuneRange& b) const { return a.hi < b.lo; }
};

class CharClassBuilder;

class CharClass {
 public:
  // Frees the class.
  void Delete();

  typedef RuneRange* iterator;
  iterator begin() { return ranges_; }
  iterator end() { return ranges_ + nranges_; }

  int size() const { return nrunes_; }
  bool empty() const { return nrunes_ == 0; }
  bool full() const { return nrunes_ == Runemax + 1; }
  // Whether the class holds each ASCII letter exactly when it holds the other case.
  bool FoldsASCII() const { return folds_ascii_; }

  bool Contains(Rune r) const;
  // A new class holding every rune this one does not; the caller deletes it.
  CharClass* Negate();

 private:
  friend class CharClassBuilder;

  CharClass() = default;
  ~CharClass() = default;
  CharClass(const CharClass&) = delete;
  CharClass& operator=(const CharClass&) = delete;

  // A class with room for `max_ranges` ranges in the same allocation.
  static CharClass* New(int max_ranges);

  bool folds_ascii_ = false;
  int nrunes_ = 0;
  RuneRange* ranges_ = nullptr;
  int nranges_ = 0;
};

class CharClassBuilder {
 public:
  CharClassBuilder();

  typedef std::set<RuneRange, RuneRangeLess>::iterator iterator;
  iterator begin() { return ranges_.begin(); }
  iterator end() { return ranges_.end(); }

  int size() const { return nrunes_; }
  bool empty() const { return nrunes_ == 0; }
  bool full() const { return nrunes_ == Runemax + 1; }

  bool Contains(Rune r) const;
  // Whether each ASCII letter is in the class exactly when its other case is.
  bool FoldsASCII() const;

  // Adds [lo, hi]; false when nothing was added (an empty range or one already held).
  bool AddRange(Rune lo, Rune hi);
  // Adds [lo, hi] under the parse flags' rules: newline is left out unless kParseClassNewline is
  // set and kParseNeverNewline is not; with kParseFoldCase every case-equivalent rune is added.
  void AddRangeFlags(Rune lo, Rune hi, Regexp::ParseFlags parse_flags);
  // Adds every range of `cc`.
  void AddCharClass(CharClassBuilder* cc);
  // Replaces the class with its complement within 0..Runemax.
  void Negate();
  // Removes every rune above r.
  void RemoveAbove(Rune r);
  // A finished copy of the class; the caller deletes it.
  CharClass* GetCharClass();

 private:
  static constexpr uint32_t kAlphaMask = (1u << 26) - 1;

  uint32_t upper_;  // bitmap of 'A'..'Z'
  uint32_t lower_;  // bitmap of 'a'..'z'
  int nrunes_;
  std::set<RuneRange, RuneRangeLess> ranges_;

  CharClassBuilder(const CharClassBuilder&) = delete;
  CharClassBuilder& operator=(const CharClassBuilder&) = delete;
};

}  // namespace rex

#endif  // REX_CHAR_CLASS_H_
