// A fixed-size unsigned big integer for the exact comparisons of float parsing.
//
// BigUnsigned<max_words> holds at most max_words 32-bit words, least significant first, with
// `size_` counting the words in use: words at and above `size_` are always zero and the word
// below `size_` is never zero (zero has size 0). Results wider than max_words words silently
// lose their high words; callers size it so that this cannot happen. It lives on the stack and
// never allocates.
#ifndef CORE_STRINGS_INTERNAL_CHARCONV_BIGINT_H_
#define CORE_STRINGS_INTERNAL_CHARCONV_BIGINT_H_

#include <algorithm>
#include <cstdint>

#include "core/numeric/int128.h"
#include "core/strings/internal/charconv_parse.h"

namespace core {
namespace strings_internal {

// 5^0 .. 5^13 and 10^0 .. 10^9: the largest powers that fit in a 32-bit word.
inline constexpr int kMaxSmallPowerOfFive = 13;
inline constexpr int kMaxSmallPowerOfTen = 9;
inline constexpr uint32_t kFiveToNth[kMaxSmallPowerOfFive + 1] = {
    1,       5,        25,        125,        625,        3125,       15625,
    78125,   390625,   1953125,   9765625,    48828125,   244140625,  1220703125};
inline constexpr uint32_t kTenToNth[kMaxSmallPowerOfTen + 1] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// 5^27, 5^54, ..., 5^540 as little-endian 32-bit words, one after another: entry i (1-based)
// occupies 2i words starting at word i(i-1). 5^27 is the largest power of five below 2^64.
inline constexpr int kLargePowerOfFiveStep = 27;
inline constexpr int kLargestPowerOfFiveIndex = 20;
inline constexpr int kLargePowersOfFiveWords = kLargestPowerOfFiveIndex * (kLargestPowerOfFiveIndex + 1);

struct LargePowersOfFiveTable {
  uint32_t words[kLargePowersOfFiveWords];
};

constexpr LargePowersOfFiveTable MakeLargePowersOfFive() {
  LargePowersOfFiveTable t{};
  uint32_t value[2 * kLargestPowerOfFiveIndex] = {};
  value[0] = 1;
  for (int i = 1; i <= kLargestPowerOfFiveIndex; ++i) {
    for (int step = 0; step < kLargePowerOfFiveStep; ++step) {
      uint64_t carry = 0;
      for (int w = 0; w < 2 * i; ++w) {
        uint64_t product = uint64_t{value[w]} * 5 + carry;
        value[w] = static_cast<uint32_t>(product);
        carry = product >> 32;
      }
    }
    for (int w = 0; w < 2 * i; ++w) t.words[i * (i - 1) + w] = value[w];
  }
  return t;
}

inline constexpr LargePowersOfFiveTable kLargePowersOfFive = MakeLargePowersOfFive();

inline const uint32_t* LargePowerOfFiveData(int i) {
  return kLargePowersOfFive.words + i * (i - 1);
}
inline constexpr int LargePowerOfFiveSize(int i) { return 2 * i; }

template <int max_words>
class BigUnsigned {
 public:
  static_assert(max_words >= 4, "room for at least a 128-bit value");

  BigUnsigned() = default;

  explicit BigUnsigned(uint64_t v) {
    words_[0] = static_cast<uint32_t>(v);
    words_[1] = static_cast<uint32_t>(v >> 32);
    size_ = words_[1] != 0 ? 2 : (words_[0] != 0 ? 1 : 0);
  }

  void SetToZero() {
    std::fill_n(words_, size_, 0u);
    size_ = 0;
  }

  // Reads the mantissa of a parsed decimal number, at most `significant_digits` of it, and
  // returns the decimal exponent that goes with the value read.
  int ReadFloatMantissa(const ParsedFloat& fp, int significant_digits) {
    SetToZero();
    if (fp.subrange_begin == nullptr) {
      *this = BigUnsigned(fp.mantissa);
      return fp.exponent;
    }
    return ReadDigits(fp.subrange_begin, fp.subrange_end, significant_digits) +
           fp.literal_exponent;
  }

  // Reads decimal mantissa text (digits with at most one '.') into this value and returns the
  // decimal exponent of its last digit read, so that the text's value is about *this * 10^exp.
  // Leading and trailing zeros are not significant. When digits beyond `significant_digits`
  // are left out and the last digit read is 0 or 5, it is read as 1 or 6: the value read then
  // stays strictly between its truncation and the next number with that many digits, so it
  // never equals a rounding edge (which always ends in 5) that the full text exceeds.
  int ReadDigits(const char* begin, const char* end, int significant_digits);

  // 5^n.
  static BigUnsigned FiveToTheNth(int n) {
    BigUnsigned answer(1u);
    bool first = true;
    while (n >= kLargePowerOfFiveStep) {
      int big = std::min(n / kLargePowerOfFiveStep, kLargestPowerOfFiveIndex);
      if (first) {
        std::copy_n(LargePowerOfFiveData(big), LargePowerOfFiveSize(big), answer.words_);
        answer.size_ = LargePowerOfFiveSize(big);
        while (answer.size_ > 0 && answer.words_[answer.size_ - 1] == 0) --answer.size_;
        first = false;
      } else {
        answer.MultiplyBy(LargePowerOfFiveSize(big), LargePowerOfFiveData(big));
      }
      n -= kLargePowerOfFiveStep * big;
    }
    answer.MultiplyByFiveToTheNth(n);
    return answer;
  }

  void MultiplyByFiveToTheNth(int n) {
    while (n >= kMaxSmallPowerOfFive) {
      MultiplyBy(kFiveToNth[kMaxSmallPowerOfFive]);
      n -= kMaxSmallPowerOfFive;
    }
    if (n > 0) MultiplyBy(kFiveToNth[n]);
  }

  void MultiplyByTenToTheNth(int n) {
    MultiplyByFiveToTheNth(n);
    ShiftLeft(n);
  }

  void MultiplyBy(uint32_t v) {
    if (size_ == 0 || v == 1) return;
    if (v == 0) {
      SetToZero();
      return;
    }
    uint64_t carry = 0;
    for (int i = 0; i < size_; ++i) {
      uint64_t product = uint64_t{words_[i]} * v + carry;
      words_[i] = static_cast<uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0 && size_ < max_words) words_[size_++] = static_cast<uint32_t>(carry);
  }

  void MultiplyBy(uint64_t v) {
    uint32_t words[2] = {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
    if (words[1] == 0) {
      MultiplyBy(words[0]);
    } else {
      MultiplyBy(2, words);
    }
  }

  // Schoolbook multiplication by a value of `other_size` words, computed in place from the
  // highest output word down (output word k reads only input words at or below k).
  void MultiplyBy(int other_size, const uint32_t* other_words) {
    const int original_size = size_;
    if (original_size == 0 || other_size == 0) {
      SetToZero();
      return;
    }
    const int first_step = std::min(original_size + other_size - 2, max_words - 1);
    for (int step = first_step; step >= 0; --step) {
      MultiplyStep(original_size, other_words, other_size, step);
    }
  }

  // Adds `value` at word `index`, carrying upward; carries past the last word are dropped.
  void AddWithCarry(int index, uint64_t value) {
    while (value != 0 && index < max_words) {
      uint64_t sum = uint64_t{words_[index]} + (value & 0xffffffffu);
      words_[index] = static_cast<uint32_t>(sum);
      value = (value >> 32) + (sum >> 32);
      ++index;
      size_ = std::max(size_, index);
    }
    while (size_ > 0 && words_[size_ - 1] == 0) --size_;
  }

  // Multiplies by 2^count; a shift of max_words * 32 bits or more clears the value.
  void ShiftLeft(int count) {
    if (count <= 0 || size_ == 0) return;
    if (count >= max_words * 32) {
      SetToZero();
      return;
    }
    const int word_shift = count / 32;
    const int bit_shift = count % 32;
    const int old_size = size_;
    size_ = std::min(size_ + word_shift, max_words);
    if (bit_shift == 0) {
      std::copy_backward(words_, words_ + size_ - word_shift, words_ + size_);
    } else {
      // words_[old_size] is zero, so the top word takes the bits shifted out of the old top.
      for (int i = std::min(size_, max_words - 1); i > word_shift; --i) {
        words_[i] = (words_[i - word_shift] << bit_shift) |
                    (words_[i - word_shift - 1] >> (32 - bit_shift));
      }
      words_[word_shift] = words_[0] << bit_shift;
      if (size_ < max_words && words_[size_] != 0) ++size_;
    }
    std::fill_n(words_, std::min(word_shift, old_size + word_shift), 0u);
    while (size_ > 0 && words_[size_ - 1] == 0) --size_;
  }

  uint32_t GetWord(int index) const { return index < size_ ? words_[index] : 0; }
  int size() const { return size_; }

 private:
  // Computes output word `step` of the product and adds its carries above it.
  void MultiplyStep(int original_size, const uint32_t* other_words, int other_size, int step) {
    int this_i = std::min(original_size - 1, step);
    int other_i = step - this_i;
    uint128 sum = 0;
    for (; this_i >= 0 && other_i < other_size; --this_i, ++other_i) {
      sum += uint64_t{words_[this_i]} * other_words[other_i];
    }
    words_[step] = static_cast<uint32_t>(sum);
    size_ = std::max(size_, step + 1);
    AddWithCarry(step + 1, static_cast<uint64_t>(sum >> 32));
    while (size_ > 0 && words_[size_ - 1] == 0) --size_;
  }

  int size_ = 0;
  uint32_t words_[max_words] = {};
};

// -1, 0 or 1 as lhs is below, equal to or above rhs.
template <int N, int M>
int Compare(const BigUnsigned<N>& lhs, const BigUnsigned<M>& rhs) {
  int limit = std::max(lhs.size(), rhs.size());
  for (int i = limit - 1; i >= 0; --i) {
    uint32_t a = lhs.GetWord(i);
    uint32_t b = rhs.GetWord(i);
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

template <int N, int M>
bool operator==(const BigUnsigned<N>& lhs, const BigUnsigned<M>& rhs) {
  return Compare(lhs, rhs) == 0;
}

// The big integer used by float parsing: 84 words (2688 bits) hold 768 significant decimal
// digits scaled by the largest power of five and two that a double's rounding edge needs.
inline constexpr int kBigUnsignedWords = 84;
inline constexpr int kMaxSignificantDigits = 768;

extern template class BigUnsigned<4>;
extern template class BigUnsigned<kBigUnsignedWords>;

}  // namespace strings_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CHARCONV_BIGINT_H_
