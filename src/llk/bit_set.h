// A fixed-width set of small unsigned values, the form in which generated recognisers test token
// and character sets.
//
// Generated code keeps each set as a table of 64-bit words of which only the low 32 bits count
// (value i is bit i mod 32 of word i / 32), so a table of c words makes a set c * 32 values wide.
// `member` is false for every value at or beyond the width; end of input (-1 seen as unsigned) is
// therefore never a member.
#ifndef LLK_BIT_SET_H_
#define LLK_BIT_SET_H_

#include <cstdint>
#include <vector>

namespace llk {

class BitSet {
 public:
  static constexpr unsigned kDefaultWidth = 64;
  // Usable bits of each word of a generated table.
  static constexpr unsigned kBitsPerTableWord = 32;

  // `width` values, none a member.
  explicit BitSet(unsigned width = kDefaultWidth);
  // A set `count` * 32 values wide from a generated table.
  BitSet(const uint64_t* words, unsigned count);

  bool member(unsigned i) const { return i < width && ((bits[i / 32] >> (i % 32)) & 1u) != 0; }
  // The members in ascending order.
  std::vector<unsigned> toArray() const;
  unsigned size() const { return width; }

 private:
  unsigned width;
  std::vector<uint32_t> bits;
};

}  // namespace llk

#endif  // LLK_BIT_SET_H_
