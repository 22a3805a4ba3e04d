/*
 * Fills a set's 32-bit words, empty or from a table, and lists its members.
 */
#include "llk/bit_set.h"

namespace llk {

// Rounds up to whole words, so 33 values take 2.
BitSet::BitSet(unsigned w) : width(w), bits((w + 31) / 32, 0) {}

BitSet::BitSet(const uint64_t* words, unsigned count) : width(count * kBitsPerTableWord) {
  bits.reserve(count);
  for (unsigned i = 0; i < count; ++i) bits.push_back(static_cast<uint32_t>(words[i]));
}

std::vector<unsigned> BitSet::toArray() const {
  std::vector<unsigned> members;
  for (unsigned i = 0; i < width; ++i) {
    if (member(i)) members.push_back(i);
  }
  return members;
}

}  // namespace llk
