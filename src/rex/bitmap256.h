// A set of the 256 byte values in four 64-bit words.
//
// Not thread-safe; never allocates.
#ifndef REX_BITMAP256_H_
#define REX_BITMAP256_H_

#include <cstdint>

namespace rex {

class Bitmap256 {
 public:
  Bitmap256() { Clear(); }

  void Clear() {
    for (uint64_t& w : words_) w = 0;
  }
  bool Test(int c) const { return (words_[c >> 6] >> (c & 63)) & 1; }
  void Set(int c) { words_[c >> 6] |= uint64_t{1} << (c & 63); }

  // The smallest set bit at or above c (0 <= c <= 255), or -1 when there is none.
  int FindNextSetBit(int c) const {
    int i = c >> 6;
    uint64_t w = words_[i] & (~uint64_t{0} << (c & 63));
    for (;;) {
      if (w != 0) return i * 64 + __builtin_ctzll(w);
      if (++i == 4) return -1;
      w = words_[i];
    }
  }

 private:
  uint64_t words_[4];
};

}  // namespace rex

#endif  // REX_BITMAP256_H_
