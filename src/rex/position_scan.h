// The position scanner: where the first match of a short, bounded pattern ends, found by running
// its position automaton as a bit set over the text, one byte a step.
//
// It serves programs that cannot match the empty text, with at most 64 ByteRange instructions and
// no empty-width condition: patterns such as a[ab]{20}c, whose lazy DFA may need millions of
// states for an unanchored search. Those without a loop are bounded: every match is one to
// `max_width()` bytes long. Each ByteRange of the flat program is
// one position (one bit); a step keeps the positions still waiting for a byte, starts a thread at
// every text position, and reads the successors of the positions that took the byte from tables
// of 256 words per 8 positions. The cost per byte is fixed, whatever the text.
//
// The scanner does not report where a match starts, nor which match leftmost-first or
// leftmost-longest semantics prefer: for a bounded pattern, Window() bounds the part of the text
// where the leftmost match lies, and an exact engine searched there gives the same answer as over
// the whole text.
//
// Invariants: every bit below positions() stands for one ByteRange; first_ holds the positions
// the pattern starts with, last_ those after which a match ends; the successors of a position are
// the positions its list reaches through Nop and Capture instructions. max_width() is the longest
// path of the follow graph when it is acyclic, 0 when it has a cycle.
//
// Thread safety: read-only once built; any number of threads may scan at once. Build allocates;
// scanning does not.
#ifndef REX_POSITION_SCAN_H_
#define REX_POSITION_SCAN_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "rex/prog.h"

namespace rex {

class PositionScanner {
 public:
  // The most positions a scanner holds: one machine word.
  static constexpr int kMaxPositions = 64;

  // The scanner of a flat forward program, or null when the program is not of the shape above
  // (too many positions, an empty-width condition, an anchor, or a match of the empty text).
  static std::unique_ptr<PositionScanner> Build(Prog* prog);

  PositionScanner(const PositionScanner&) = delete;
  PositionScanner& operator=(const PositionScanner&) = delete;

  // The end of the match that ends first among all matches within text, or null when there is
  // none.
  const char* EarliestEnd(std::string_view text) const;

  // Given `end`, what EarliestEnd(text) returned: the part of text that holds every match starting
  // where the leftmost match starts, and no start of an earlier match (there is none). All of text
  // when the pattern is not bounded.
  std::string_view Window(std::string_view text, const char* end) const;

  int positions() const { return positions_; }
  bool bounded() const { return max_width_ > 0; }
  // The longest match in bytes; 0 when the pattern is not bounded.
  int max_width() const { return max_width_; }

 private:
  PositionScanner() = default;
  template <int kChunks>
  const char* Scan(const uint8_t* p, const uint8_t* end) const;

  int positions_ = 0;
  int chunks_ = 0;  // ceil(positions_ / 8)
  int max_width_ = 0;
  uint64_t first_ = 0;
  uint64_t last_ = 0;
  uint64_t byte_[256] = {};               // the positions that accept each byte
  std::unique_ptr<uint64_t[]> follow_;  // [chunk * 256 + bits]: successors of those 8 positions
};

}  // namespace rex

#endif  // REX_POSITION_SCAN_H_
