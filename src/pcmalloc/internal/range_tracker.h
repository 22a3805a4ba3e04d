// Fixed-size bitmaps and the range tracker built on them: which units of a fixed-size space are
// in use, with best-fit allocation of runs. Plain values; callers lock.
#ifndef PCMALLOC_INTERNAL_RANGE_TRACKER_H_
#define PCMALLOC_INTERNAL_RANGE_TRACKER_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "pcmalloc/internal/logging.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// N bits in N / 64 words; bit i lives in word i / 64 at position i % 64.
template <size_t N>
class Bitmap {
  static_assert(N > 0 && N % 64 == 0, "a whole number of words");

 public:
  static constexpr size_t kBits = N;

  bool GetBit(size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void SetBit(size_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }
  void ClearBit(size_t i) { words_[i / 64] &= ~(uint64_t{1} << (i % 64)); }

  // Sets (value true) or clears the n bits from `start`.
  void SetRangeValue(size_t start, size_t n, bool value) {
    while (n > 0) {
      const size_t bit = start % 64;
      const size_t take = n < 64 - bit ? n : 64 - bit;
      const uint64_t mask = (take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1)) << bit;
      if (value) {
        words_[start / 64] |= mask;
      } else {
        words_[start / 64] &= ~mask;
      }
      start += take;
      n -= take;
    }
  }

  // Set bits among the n from `start`.
  size_t CountBits(size_t start, size_t n) const {
    size_t count = 0;
    while (n > 0) {
      const size_t bit = start % 64;
      const size_t take = n < 64 - bit ? n : 64 - bit;
      const uint64_t mask = (take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1)) << bit;
      count += static_cast<size_t>(std::popcount(words_[start / 64] & mask));
      start += take;
      n -= take;
    }
    return count;
  }

  // The first set (clear) bit at or after `start`; N when there is none.
  size_t FindSet(size_t start) const { return Find(start, 0); }
  size_t FindClear(size_t start) const { return Find(start, ~uint64_t{0}); }

  // The last set bit at or before `start`; -1 (all bits set) when there is none.
  size_t FindSetBackward(size_t start) const {
    size_t word = start / 64;
    uint64_t w = words_[word];
    const size_t bit = start % 64;
    if (bit != 63) w &= (uint64_t{1} << (bit + 1)) - 1;
    while (true) {
      if (w != 0) return word * 64 + 63 - static_cast<size_t>(std::countl_zero(w));
      if (word == 0) return ~size_t{0};
      w = words_[--word];
    }
  }

  bool IsZero() const {
    for (uint64_t w : words_) {
      if (w != 0) return false;
    }
    return true;
  }

 private:
  // The first bit at or after `start` that differs from the bits of `flip`.
  size_t Find(size_t start, uint64_t flip) const {
    if (start >= N) return N;
    size_t word = start / 64;
    uint64_t w = (words_[word] ^ flip) & (~uint64_t{0} << (start % 64));
    while (w == 0) {
      if (++word == N / 64) return N;
      w = words_[word] ^ flip;
    }
    return word * 64 + static_cast<size_t>(std::countr_zero(w));
  }

  uint64_t words_[N / 64] = {};
};

// Which of N units are in use (a set bit each), the longest run of free units, the units in use
// and the number of runs allocated.
template <size_t N>
class RangeTracker {
 public:
  // 16-bit counters where N fits them, 32-bit ones above.
  using Count = std::conditional_t<(N < 65536), uint16_t, uint32_t>;
  static constexpr size_t kUnits = N;

  size_t longest_free() const { return longest_free_; }
  size_t used() const { return used_; }
  size_t allocs() const { return allocs_; }
  size_t total_free() const { return N - used_; }
  const Bitmap<N>& bits() const { return bits_; }

  // Marks n units of the smallest free run that holds them (the lowest such run on ties) and
  // returns the first. The caller knows longest_free() >= n; otherwise the process ends.
  size_t FindAndMark(size_t n) {
    size_t best_index = N;
    size_t best_len = 2 * N;
    size_t longest = 0;
    size_t second = 0;
    for (size_t index = bits_.FindClear(0); index < N;) {
      const size_t end = bits_.FindSet(index);
      const size_t len = end - index;
      if (len > longest) {
        second = longest;
        longest = len;
      } else if (len >= second) {
        second = len;
      }
      if (n <= len && len < best_len) {
        best_index = index;
        best_len = len;
      }
      index = end < N ? bits_.FindClear(end) : N;
    }
    PCMALLOC_CHECK(best_index < N);
    bits_.SetRangeValue(best_index, n, true);
    if (best_len == longest) {
      const size_t rest = longest - n;
      longest_free_ = static_cast<Count>(rest > second ? rest : second);
    }
    used_ = static_cast<Count>(used_ + n);
    allocs_ = static_cast<Count>(allocs_ + 1);
    return best_index;
  }

  // Frees the n units from `index`, marked together by one FindAndMark.
  void Unmark(size_t index, size_t n) {
    bits_.SetRangeValue(index, n, false);
    used_ = static_cast<Count>(used_ - n);
    allocs_ = static_cast<Count>(allocs_ - 1);
    const size_t end = index + n < N ? bits_.FindSet(index + n) : N;
    const size_t before = index == 0 ? ~size_t{0} : bits_.FindSetBackward(index - 1);
    const size_t start = before == ~size_t{0} ? 0 : before + 1;
    if (end - start > longest_free_) longest_free_ = static_cast<Count>(end - start);
  }

 private:
  static_assert(N <= static_cast<Count>(~Count{0}), "N must fit the counters");

  Bitmap<N> bits_;
  Count longest_free_ = static_cast<Count>(N);
  Count used_ = 0;
  Count allocs_ = 0;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_RANGE_TRACKER_H_
