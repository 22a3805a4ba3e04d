#include "core/strings/internal/str_format/float_conversion.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/numeric/int128.h"
#include "core/strings/internal/charconv_pow10.h"

namespace core {
namespace str_format_internal {
namespace {

// Significant decimal digits after the first that the 64/128-bit scientific path produces.
constexpr size_t kMaxFastPrecision = 39;
// The binary exponents the scientific path can hold exactly: integers M * 2^E (M < 2^53) in 128
// bits, and fractions with at most 60 or 124 bits in 64 or 128 bits (so that multiplying the
// fraction by 10 cannot overflow).
constexpr int kMaxExp128 = 75;
constexpr int kMaxFracBits64 = 60;
constexpr int kMaxFracBits128 = 124;
// Binary exponents of the fixed-notation fast path.
constexpr int kMinFastFixedExp = -128;
// A double needs at most 1074 fraction bits and 1024 integer bits, i.e. 34 and 32 words of 32
// bits; the arrays keep a little headroom.
constexpr int kBigWords = 40;
// Decimal digits of the largest double's integer part, and the longest exact fraction.
constexpr size_t kMaxIntDigits = 309;
constexpr size_t kMaxFracDigits = 1074;
constexpr uint32_t kChunk = 1000000000;  // 10^9, the base of the big-integer division
constexpr int kChunkDigits = 9;
constexpr uint64_t kTen19 = 10000000000000000000ull;

struct FormatState {
  char sign_char;  // '\0', '-', '+' or ' '
  size_t precision;
  const FormatConversionSpecImpl& conv;
  FormatSinkImpl* sink;

  bool ShouldPrintDot() const { return precision != 0 || conv.has_alt_flag(); }
  size_t SignSize() const { return sign_char != '\0' ? 1 : 0; }
  void PutSign() const {
    if (sign_char != '\0') sink->Append(1, sign_char);
  }
};

size_t MissingFill(const FormatConversionSpecImpl& conv, size_t used) {
  if (conv.width() < 0) return 0;
  size_t width = static_cast<size_t>(conv.width());
  return width > used ? width - used : 0;
}

// sign, text, trailing zeros, postfix, padded to the width: right spaces with '-', zeros after
// the first fill_offset characters of text with '0', left spaces otherwise.
void FinalPrint(const FormatState& state, string_view text, size_t fill_offset,
                size_t trailing_zeros, string_view postfix) {
  size_t missing =
      MissingFill(state.conv, state.SignSize() + text.size() + trailing_zeros + postfix.size());
  FormatSinkImpl* sink = state.sink;
  if (state.conv.has_left_flag()) {
    state.PutSign();
    sink->Append(text);
    sink->Append(trailing_zeros, '0');
    sink->Append(postfix);
    sink->Append(missing, ' ');
  } else if (state.conv.has_zero_flag()) {
    state.PutSign();
    sink->Append(text.substr(0, fill_offset));
    sink->Append(missing, '0');
    sink->Append(text.substr(fill_offset));
    sink->Append(trailing_zeros, '0');
    sink->Append(postfix);
  } else {
    sink->Append(missing, ' ');
    state.PutSign();
    sink->Append(text);
    sink->Append(trailing_zeros, '0');
    sink->Append(postfix);
  }
}

// Writes sign and text padded to the width; zero fill goes right after the sign.
void WriteBufferToSink(char sign_char, string_view text, const FormatConversionSpecImpl& conv,
                       FormatSinkImpl* sink) {
  size_t sign_size = sign_char != '\0' ? 1 : 0;
  size_t missing = MissingFill(conv, sign_size + text.size());
  if (conv.has_left_flag()) {
    if (sign_size) sink->Append(1, sign_char);
    sink->Append(text);
    sink->Append(missing, ' ');
  } else if (conv.has_zero_flag()) {
    if (sign_size) sink->Append(1, sign_char);
    sink->Append(missing, '0');
    sink->Append(text);
  } else {
    sink->Append(missing, ' ');
    if (sign_size) sink->Append(1, sign_char);
    sink->Append(text);
  }
}

// Writes the decimal digits of v so that they end just before `end`; returns their start.
char* PrintIntegerBackward(uint128 v, char* end) {
  while (v > UINT64_MAX) {
    uint64_t low = static_cast<uint64_t>(v % kTen19);
    v /= kTen19;
    for (int i = 0; i < 19; ++i) {
      *--end = static_cast<char>('0' + low % 10);
      low /= 10;
    }
  }
  uint64_t w = static_cast<uint64_t>(v);
  do {
    *--end = static_cast<char>('0' + w % 10);
    w /= 10;
  } while (w != 0);
  return end;
}

// Adds one unit in the last digit of [begin, end), skipping a '.', propagating carries through
// '9's. The character before begin must be a writable '0' spare for a carry out of the first
// digit; returns the (possibly moved) start.
char* RoundUpDigits(char* begin, char* end) {
  for (char* p = end; p != begin;) {
    --p;
    if (*p == '.') continue;
    if (*p != '9') {
      ++*p;
      return begin;
    }
    *p = '0';
  }
  --begin;
  *begin = '1';
  return begin;
}

// The last decimal digit in [begin, end), skipping a trailing '.'.
bool LastDigitIsOdd(const char* begin, const char* end) {
  const char* p = end - 1;
  if (p >= begin && *p == '.') --p;
  return p >= begin && ((*p - '0') & 1) != 0;
}

// ---------------------------------------------------------------------------------------------
// Big numbers for the exact slow paths, as little-endian arrays of 32-bit words on the stack.

// Decimal digits of m * 2^exp (an integer of more than 128 bits), written ending at `end`;
// returns their start. Repeated division by 10^9 yields base-10^9 chunks, least significant
// first.
char* BinaryToDecimal(uint64_t m, int exp, char* end) {
  uint32_t words[kBigWords] = {};
  int word = exp / 32;
  int bit = exp % 32;
  uint128 shifted = static_cast<uint128>(m) << bit;
  words[word] = static_cast<uint32_t>(shifted);
  words[word + 1] = static_cast<uint32_t>(shifted >> 32);
  words[word + 2] = static_cast<uint32_t>(shifted >> 64);
  int size = word + 3;
  while (size > 0 && words[size - 1] == 0) --size;

  char* p = end;
  while (size > 0) {
    uint64_t rem = 0;
    for (int i = size - 1; i >= 0; --i) {
      uint64_t cur = (rem << 32) | words[i];
      words[i] = static_cast<uint32_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    while (size > 0 && words[size - 1] == 0) --size;
    uint32_t chunk = static_cast<uint32_t>(rem);
    if (size == 0) {
      // The most significant chunk: no leading zeros.
      do {
        *--p = static_cast<char>('0' + chunk % 10);
        chunk /= 10;
      } while (chunk != 0);
    } else {
      for (int i = 0; i < kChunkDigits; ++i) {
        *--p = static_cast<char>('0' + chunk % 10);
        chunk /= 10;
      }
    }
  }
  return p;
}

// The fraction m * 2^exp (exp < 0, so all of it lies below the point) as a fixed-point number
// whose point sits above the top word; digits come out of the top one at a time.
class FractionalDigitGenerator {
 public:
  FractionalDigitGenerator(uint64_t m, int exp) {
    int frac_bits = -exp;
    size_ = (frac_bits + 31) / 32;
    int pad = size_ * 32 - frac_bits;  // m << pad is aligned with the word array
    int word = pad / 32;
    int bit = pad % 32;
    uint128 shifted = static_cast<uint128>(m) << bit;
    for (int i = 0; i < 3 && word + i < size_; ++i) {
      words_[word + i] = static_cast<uint32_t>(shifted >> (32 * i));
    }
    low_ = word;
  }

  bool IsZero() const {
    for (int i = low_; i < size_; ++i) {
      if (words_[i] != 0) return false;
    }
    return true;
  }

  // Multiplies the fraction by 10 and returns the digit carried out of the top.
  int NextDigit() {
    uint32_t carry = 0;
    for (int i = low_; i < size_; ++i) {
      uint64_t cur = static_cast<uint64_t>(words_[i]) * 10 + carry;
      words_[i] = static_cast<uint32_t>(cur);
      carry = static_cast<uint32_t>(cur >> 32);
    }
    while (low_ < size_ && words_[low_] == 0) ++low_;
    return static_cast<int>(carry);
  }

  // Multiplies the fraction by 10^9 and returns the nine digits carried out of the top.
  uint32_t NextChunk() {
    uint64_t carry = 0;
    for (int i = low_; i < size_; ++i) {
      uint64_t cur = static_cast<uint64_t>(words_[i]) * kChunk + carry;
      words_[i] = static_cast<uint32_t>(cur);
      carry = cur >> 32;
    }
    while (low_ < size_ && words_[low_] == 0) ++low_;
    return static_cast<uint32_t>(carry);
  }

  // -1, 0 or 1 as the remaining fraction is below, at or above one half.
  int CompareToHalf() const {
    if (size_ == 0) return -1;
    uint32_t top = words_[size_ - 1];
    if (top != 0x80000000u) return top > 0x80000000u ? 1 : -1;
    for (int i = low_; i < size_ - 1; ++i) {
      if (words_[i] != 0) return 1;
    }
    return 0;
  }

 private:
  uint32_t words_[kBigWords] = {};
  int size_ = 0;
  int low_ = 0;  // words below this index are zero
};

// ---------------------------------------------------------------------------------------------
// Fixed notation (f F).

// Digits of the integer part, the point when printed, then precision zeros.
void PrintIntegerPart(char* begin, char* end, const FormatState& state) {
  if (state.ShouldPrintDot()) *end++ = '.';
  FinalPrint(state, string_view(begin, static_cast<size_t>(end - begin)), 0, state.precision, "");
}

// m * 2^exp with exp >= 0, an integer above 128 bits.
void FormatFPositiveExpSlow(uint64_t m, int exp, const FormatState& state) {
  char buf[kMaxIntDigits + 2];
  char* end = buf + kMaxIntDigits;
  PrintIntegerPart(BinaryToDecimal(m, exp, end), end, state);
}

// Fraction digits of `frac`, a fixed-point number with its point above the top bit of U, into
// `out`: at most `wanted` digits, stopping early when the fraction becomes zero. Returns the
// count, and in *round_up whether the remainder after the last digit rounds it up (ties need
// the last digit, so the caller passes `last_odd` for the zero-digit case).
template <typename U>
size_t PrintFractionalDigitsFast(U frac, size_t wanted, char* out, bool last_odd, bool* round_up) {
  constexpr int kBits = sizeof(U) * 8;
  size_t n = 0;
  while (n < wanted && frac != 0) {
    U digit;
    if constexpr (kBits == 64) {
      uint128 t = static_cast<uint128>(frac) * 10;
      digit = static_cast<U>(t >> 64);
      frac = static_cast<U>(t);
    } else {
      uint128 lo = static_cast<uint128>(static_cast<uint64_t>(frac)) * 10;
      uint128 hi = (frac >> 64) * 10 + (lo >> 64);
      digit = hi >> 64;
      frac = (hi << 64) | static_cast<uint64_t>(lo);
    }
    out[n++] = static_cast<char>('0' + static_cast<int>(digit));
    last_odd = (digit & 1) != 0;
  }
  constexpr U kHalf = U{1} << (kBits - 1);
  *round_up = frac > kHalf || (frac == kHalf && last_odd);
  return n;
}

// -128 <= exp < 0: integer part and fraction both fit 128 bits.
void FormatFFast(uint64_t m, int exp, const FormatState& state) {
  // Spare carry position, integer digits, point, fraction digits (at most 128).
  char buf[1 + 20 + 1 + 130];
  char* int_end = buf + 21;
  uint64_t int_part = -exp < 64 ? m >> -exp : 0;
  char* begin = PrintIntegerBackward(int_part, int_end);
  begin[-1] = '0';
  char* end = int_end;
  if (state.ShouldPrintDot()) *end++ = '.';

  size_t wanted = state.precision < 130 ? state.precision : 130;
  bool last_odd = (int_part & 1) != 0;
  bool round_up = false;
  size_t n;
  if (-exp <= 64) {
    uint64_t frac = -exp == 64 ? m : m << (64 + exp);
    n = PrintFractionalDigitsFast<uint64_t>(frac, wanted, end, last_odd, &round_up);
  } else {
    uint128 frac = static_cast<uint128>(m) << (128 + exp);
    n = PrintFractionalDigitsFast<uint128>(frac, wanted, end, last_odd, &round_up);
  }
  end += n;
  if (round_up) begin = RoundUpDigits(begin, end);
  FinalPrint(state, string_view(begin, static_cast<size_t>(end - begin)), 0,
             state.precision - n, "");
}

// exp < -128: a value below 2^-75 whose integer part is 0.
void FormatFNegativeExpSlow(uint64_t m, int exp, const FormatState& state) {
  char buf[2 + kMaxFracDigits + 2];
  char* begin = buf + 1;
  char* end = begin;
  buf[0] = '0';
  *end++ = '0';
  if (state.ShouldPrintDot()) *end++ = '.';
  FractionalDigitGenerator gen(m, exp);
  size_t n = 0;
  while (n < state.precision && !gen.IsZero()) {
    *end++ = static_cast<char>('0' + gen.NextDigit());
    ++n;
  }
  if (n == state.precision) {
    int half = gen.CompareToHalf();
    if (half > 0 || (half == 0 && LastDigitIsOdd(begin, end))) begin = RoundUpDigits(begin, end);
  }
  FinalPrint(state, string_view(begin, static_cast<size_t>(end - begin)), 0,
             state.precision - n, "");
}

void FormatF(uint64_t m, int exp, const FormatState& state) {
  if (exp >= 0) {
    int bits = m == 0 ? 0 : 64 - __builtin_clzll(m);
    if (bits + exp > 128) {
      FormatFPositiveExpSlow(m, exp, state);
      return;
    }
    char buf[40 + 2];
    char* end = buf + 40;
    PrintIntegerPart(PrintIntegerBackward(static_cast<uint128>(m) << exp, end), end, state);
  } else if (exp >= kMinFastFixedExp) {
    FormatFFast(m, exp, state);
  } else {
    FormatFNegativeExpSlow(m, exp, state);
  }
}

// ---------------------------------------------------------------------------------------------
// Scientific digits (e E g G).

// Digits of a scientific form: up to 40 significant digits (a 128-bit integer has 39).
struct Digits {
  static constexpr size_t kCapacity = 48;
  char data[kCapacity];
  size_t size = 0;
  int exponent = 0;  // decimal exponent of the first digit

  void push_back(char c) { data[size++] = c; }
};

// Adds one in the last place, propagating carries through '9's. A carry out of the first digit
// turns 99..9 into 100..0 with the same digit count and one more in the exponent.
void IncrementLastDigit(Digits& d) {
  size_t i = d.size;
  while (i > 0) {
    --i;
    if (d.data[i] != '9') {
      ++d.data[i];
      return;
    }
    d.data[i] = '0';
  }
  d.data[0] = '1';
  ++d.exponent;
}

// Cuts `d` to `keep` digits. The removed digits and `rest_nonzero` (a nonzero remainder below
// them) decide the rounding: above half up, below down, exactly half to even.
void RoundToDigits(Digits& d, size_t keep, bool rest_nonzero) {
  if (d.size <= keep) return;
  char first = d.data[keep];
  bool later_nonzero = rest_nonzero;
  for (size_t i = keep + 1; i < d.size && !later_nonzero; ++i) later_nonzero = d.data[i] != '0';
  d.size = keep;
  bool up = first > '5' || (first == '5' && (later_nonzero || ((d.data[keep - 1] - '0') & 1)));
  if (up) IncrementLastDigit(d);
}

// Exact scientific digits of m * 2^exp with fraction bits handled in U.
template <typename U>
void FractionScientific(U int_part, U frac, int frac_bits, size_t want, Digits& d) {
  const U mask = (U{1} << frac_bits) - 1;
  auto next = [&]() -> int {
    frac *= 10;
    int digit = static_cast<int>(frac >> frac_bits);
    frac &= mask;
    return digit;
  };
  if (int_part != 0) {
    char tmp[40];
    char* end = tmp + sizeof(tmp);
    char* begin = PrintIntegerBackward(int_part, end);
    for (char* p = begin; p != end; ++p) d.push_back(*p);
    d.exponent = static_cast<int>(end - begin) - 1;
    if (d.size > want) {
      RoundToDigits(d, want, frac != 0);
      return;
    }
  } else {
    int digit = 0;
    d.exponent = 0;
    while (digit == 0) {
      digit = next();
      --d.exponent;
    }
    d.push_back(static_cast<char>('0' + digit));
  }
  while (d.size < want) d.push_back(static_cast<char>('0' + next()));
  int digit = next();
  bool up = digit > 5 || (digit == 5 && (frac != 0 || ((d.data[d.size - 1] - '0') & 1)));
  if (up) IncrementLastDigit(d);
}

// `precision` + 1 significant digits of m * 2^exp, rounded, and the decimal exponent. False when
// the value or the precision is beyond the 64/128-bit range.
bool FloatToBuffer(uint64_t m, int exp, size_t precision, Digits& d) {
  if (precision > kMaxFastPrecision) return false;
  size_t want = precision + 1;
  d.size = 0;
  d.exponent = 0;
  if (m == 0) {
    d.push_back('0');
  } else if (exp >= 0) {
    if (exp > kMaxExp128) return false;
    uint128 v = static_cast<uint128>(m) << exp;
    char tmp[40];
    char* end = tmp + sizeof(tmp);
    char* begin = PrintIntegerBackward(v, end);
    for (char* p = begin; p != end; ++p) d.push_back(*p);
    d.exponent = static_cast<int>(end - begin) - 1;
    RoundToDigits(d, want, false);
  } else if (-exp <= kMaxFracBits64) {
    int bits = -exp;
    FractionScientific<uint64_t>(m >> bits, m & ((uint64_t{1} << bits) - 1), bits, want, d);
  } else if (-exp <= kMaxFracBits128) {
    int bits = -exp;
    uint128 v = m;
    uint128 int_part = bits >= 64 ? 0 : v >> bits;
    uint128 frac = v & ((uint128{1} << bits) - 1);
    FractionScientific<uint128>(int_part, frac, bits, want, d);
  } else {
    return false;
  }
  while (d.size < want) d.push_back('0');
  return true;
}

// Appends 'e' or 'E', the exponent's sign and at least two digits.
char* PrintExponent(int exponent, char e, char* out) {
  *out++ = e;
  *out++ = exponent < 0 ? '-' : '+';
  unsigned mag = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  if (mag > 99) {
    *out++ = static_cast<char>('0' + mag / 100);
    mag %= 100;
  }
  *out++ = static_cast<char>('0' + mag / 10);
  *out++ = static_cast<char>('0' + mag % 10);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Scientific digits beyond the 128-bit range.

// `want` significant digits of m * 2^exp through a 128-bit power of ten: the value times 10^e,
// for the e that leaves `want` digits before the point, rounded to an integer. The power is
// truncated, so the 192-bit product falls short by less than m < 2^53 units of its last bit,
// less than one unit of the 64 fraction bits below the point: the rounding is taken only when
// that cannot change it (all but values within about 2^-63 of a tie). False otherwise, and when
// the power is outside the table or `want` is beyond kMaxScaledDigits.
constexpr size_t kMaxScaledDigits = 18;
constexpr uint64_t kPow10[kMaxScaledDigits + 2] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull,
};
// floor(log10(2) * 2^18): the decimal exponent of 2^b is about (b * kLog10Of2Q18) >> 18.
constexpr int64_t kLog10Of2Q18 = 78913;
// The product's bits below the point must outnumber the error's 53 by enough for the top 64
// fraction bits to be off by less than one unit.
constexpr int kMinScaledShift = 118;
constexpr int kProductBits = 192;

bool ScaledToBuffer(uint64_t m, int exp, size_t want, Digits& d) {
  if (m == 0 || want == 0 || want > kMaxScaledDigits) return false;
  const int top_bit = exp + 63 - __builtin_clzll(m);  // the value lies in [2^top_bit, 2^(top_bit+1))
  const int x_low = static_cast<int>((int64_t{top_bit} * kLog10Of2Q18) >> 18);
  const uint64_t low_limit = kPow10[want - 1];
  const uint64_t high_limit = kPow10[want];
  // The decimal exponent is x_low or the next one (or, by the estimate's slack, rarely the one
  // after, which is left to the exact path).
  for (int x = x_low; x <= x_low + 1; ++x) {
    const int e = static_cast<int>(want) - 1 - x;
    if (e < strings_internal::kMinPower10 || e > strings_internal::kMaxPower10) return false;
    const uint128 hi = static_cast<uint128>(m) * strings_internal::Power10Mantissa(e);
    const uint128 lo = static_cast<uint128>(m) * strings_internal::Power10MantissaLow(e);
    // The product (r2, r1, r0); the scaled value is the product times 2^-shift.
    const uint128 mid = (lo >> 64) + static_cast<uint64_t>(hi);
    const uint64_t r0 = static_cast<uint64_t>(lo);
    const uint64_t r1 = static_cast<uint64_t>(mid);
    const uint64_t r2 = static_cast<uint64_t>(hi >> 64) + static_cast<uint64_t>(mid >> 64);
    const int shift = 64 - exp - strings_internal::Power10Exponent(e);
    if (shift < kMinScaledShift || shift >= kProductBits) return false;
    const uint128 upper = (static_cast<uint128>(r2) << 64) | r1;
    uint128 int_part;
    uint64_t frac;  // the 64 bits below the point
    if (shift >= 128) {
      int_part = r2 >> (shift - 128);
      frac = static_cast<uint64_t>(upper >> (shift - 128));
    } else {
      int_part = upper >> (shift - 64);
      frac = static_cast<uint64_t>(((static_cast<uint128>(r1) << 64) | r0) >> (shift - 64));
    }
    if (int_part >= high_limit) continue;  // one more digit before the point than guessed
    if (int_part < low_limit) return false;
    // The true fraction lies in [frac, frac + 2) units.
    constexpr uint64_t kHalf = uint64_t{1} << 63;
    if (frac == kHalf || frac == kHalf - 1) return false;
    uint64_t digits = static_cast<uint64_t>(int_part) + (frac > kHalf ? 1 : 0);
    d.exponent = x;
    if (digits == high_limit) {
      digits = low_limit;
      ++d.exponent;
    }
    d.size = want;
    for (size_t i = want; i > 0; --i) {
      d.data[i - 1] = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
    return true;
  }
  return false;
}

// Every significant digit a double can have (767), and room for a carry.
constexpr size_t kMaxExactDigits = 800;

// The first `want` significant digits of m * 2^exp, exactly rounded (ties to even), or all of
// them when there are fewer: `size` < `want` then means the rest are zeros. Any magnitude and
// any `want`; for the values and lengths the faster paths leave over.
struct ExactDigits {
  char data[kMaxExactDigits];
  size_t size = 0;
  int exponent = 0;  // decimal exponent of the first digit

  void push_back(char c) { data[size++] = c; }
  // Adds one in the last place; a carry out of the first digit makes 10..0 of the same length.
  void Increment() {
    for (size_t i = size; i > 0; --i) {
      if (data[i - 1] != '9') {
        ++data[i - 1];
        return;
      }
      data[i - 1] = '0';
    }
    data[0] = '1';
    ++exponent;
  }
  // Keeps `want` digits of more; `next` is the first one dropped, `rest_nonzero` whether anything
  // nonzero follows it.
  void Round(size_t want, int next, bool rest_nonzero) {
    size = want;
    if (next > 5 || (next == 5 && (rest_nonzero || ((data[want - 1] - '0') & 1) != 0))) {
      Increment();
    }
  }
};

void AppendChunkDigits(uint32_t chunk, int count, ExactDigits& d) {
  char tmp[kChunkDigits];
  for (int i = kChunkDigits - 1; i >= 0; --i) {
    tmp[i] = static_cast<char>('0' + chunk % 10);
    chunk /= 10;
  }
  for (int i = kChunkDigits - count; i < kChunkDigits; ++i) d.push_back(tmp[i]);
}

void ExactToBuffer(uint64_t m, int exp, size_t want, ExactDigits& d) {
  d.size = 0;
  d.exponent = 0;
  if (m == 0) {
    d.push_back('0');
    return;
  }
  if (exp >= 0) {
    char buf[kMaxIntDigits + 2];
    char* end = buf + kMaxIntDigits;
    char* begin = BinaryToDecimal(m, exp, end);
    const size_t n = static_cast<size_t>(end - begin);
    d.exponent = static_cast<int>(n) - 1;
    for (size_t i = 0; i < n && i <= want; ++i) d.push_back(begin[i]);
    if (n > want) {
      bool rest_nonzero = false;
      for (size_t i = want + 1; i < n && !rest_nonzero; ++i) rest_nonzero = begin[i] != '0';
      d.Round(want, begin[want] - '0', rest_nonzero);
    }
    return;
  }

  const int frac_bits = -exp;
  const uint64_t int_part = frac_bits < 64 ? m >> frac_bits : 0;
  const uint64_t frac = frac_bits < 64 ? m & ((uint64_t{1} << frac_bits) - 1) : m;
  FractionalDigitGenerator gen(frac, exp);
  if (int_part != 0) {
    char buf[24];
    char* end = buf + sizeof(buf);
    char* begin = PrintIntegerBackward(int_part, end);
    const size_t n = static_cast<size_t>(end - begin);
    d.exponent = static_cast<int>(n) - 1;
    for (size_t i = 0; i < n && i <= want; ++i) d.push_back(begin[i]);
    if (n > want) {
      bool rest_nonzero = frac != 0;
      for (size_t i = want + 1; i < n && !rest_nonzero; ++i) rest_nonzero = begin[i] != '0';
      d.Round(want, begin[want] - '0', rest_nonzero);
      return;
    }
  } else {
    // Leading zeros nine at a time, then the first chunk without its own leading zeros.
    d.exponent = -1;
    uint32_t chunk;
    while ((chunk = gen.NextChunk()) == 0) d.exponent -= kChunkDigits;
    int digits = kChunkDigits;
    for (uint32_t c = chunk; c < kChunk / 10; c *= 10) {
      --digits;
      --d.exponent;
    }
    AppendChunkDigits(chunk, digits, d);
    if (d.size > want) {
      const int next = d.data[want] - '0';
      bool rest_nonzero = !gen.IsZero();
      for (size_t i = want + 1; i < d.size && !rest_nonzero; ++i) rest_nonzero = d.data[i] != '0';
      d.Round(want, next, rest_nonzero);
      return;
    }
  }
  while (d.size < want && !gen.IsZero()) d.push_back(static_cast<char>('0' + gen.NextDigit()));
  if (d.size == want && !gen.IsZero()) {
    const int next = gen.NextDigit();
    d.Round(want, next, !gen.IsZero());
  }
}

// %e and %g from exact digits: the text, the zeros that stand for digits beyond those the value
// has, and the exponent.
bool FormatEExact(uint64_t m, int exp, const FormatState& state, bool upper) {
  ExactDigits d;
  const size_t want = state.precision + 1;
  ExactToBuffer(m, exp, want, d);
  char text[kMaxExactDigits + 2];
  char* p = text;
  *p++ = d.data[0];
  if (state.ShouldPrintDot()) *p++ = '.';
  std::memcpy(p, d.data + 1, d.size - 1);
  p += d.size - 1;
  char postfix[8];
  char* q = PrintExponent(d.exponent, upper ? 'E' : 'e', postfix);
  FinalPrint(state, string_view(text, static_cast<size_t>(p - text)), 0, want - d.size,
             string_view(postfix, static_cast<size_t>(q - postfix)));
  return true;
}

bool FormatGExact(uint64_t m, int exp, const FormatState& state, bool upper) {
  const size_t want = state.precision == 0 ? 1 : state.precision;
  ExactDigits d;
  ExactToBuffer(m, exp, want, d);
  const bool alt = state.conv.has_alt_flag();
  const int x = d.exponent;
  // "0.", four zeros, the digits, and the integer zeros of a fixed form.
  char text[2 + 4 + kMaxExactDigits + kMaxIntDigits + 2];
  char* p = text;
  size_t zeros = alt ? want - d.size : 0;  // the digits the value does not have
  char postfix[8];
  char* q = postfix;
  char* point;
  if (x >= -4 && x < 0) {
    *p++ = '0';
    point = p;
    *p++ = '.';
    for (int i = 0; i < -x - 1; ++i) *p++ = '0';
    std::memcpy(p, d.data, d.size);
    p += d.size;
  } else if (x >= 0 && static_cast<size_t>(x) < want) {
    // The point goes after x + 1 digits; zeros stand in for integer digits beyond the value's.
    const size_t int_digits = static_cast<size_t>(x) + 1;
    const size_t copied = d.size < int_digits ? d.size : int_digits;
    std::memcpy(p, d.data, copied);
    p += copied;
    std::memset(p, '0', int_digits - copied);
    p += int_digits - copied;
    point = p;
    *p++ = '.';
    std::memcpy(p, d.data + copied, d.size - copied);
    p += d.size - copied;
    if (alt) zeros = want - (d.size > int_digits ? d.size : int_digits);
  } else {
    *p++ = d.data[0];
    point = p;
    *p++ = '.';
    std::memcpy(p, d.data + 1, d.size - 1);
    p += d.size - 1;
    q = PrintExponent(x, upper ? 'E' : 'e', postfix);
  }
  if (!alt) {
    while (p > point + 1 && p[-1] == '0') --p;
    if (p == point + 1) p = point;
  }
  FinalPrint(state, string_view(text, static_cast<size_t>(p - text)), 0, zeros,
             string_view(postfix, static_cast<size_t>(q - postfix)));
  return true;
}

bool FormatE(uint64_t m, int exp, const FormatState& state, bool upper) {
  Digits d;
  if (!FloatToBuffer(m, exp, state.precision, d) &&
      !ScaledToBuffer(m, exp, state.precision + 1, d)) {
    return FormatEExact(m, exp, state, upper);
  }
  char text[Digits::kCapacity + 8];
  char* p = text;
  *p++ = d.data[0];
  if (state.ShouldPrintDot()) *p++ = '.';
  std::memcpy(p, d.data + 1, d.size - 1);
  p += d.size - 1;
  p = PrintExponent(d.exponent, upper ? 'E' : 'e', p);
  WriteBufferToSink(state.sign_char, string_view(text, static_cast<size_t>(p - text)), state.conv,
                    state.sink);
  return true;
}

bool FormatG(uint64_t m, int exp, const FormatState& state, bool upper) {
  size_t p_digits = state.precision == 0 ? 1 : state.precision;
  Digits d;
  if (!FloatToBuffer(m, exp, p_digits - 1, d) && !ScaledToBuffer(m, exp, p_digits, d)) {
    return FormatGExact(m, exp, state, upper);
  }
  // "0." + up to four zeros + the digits + exponent.
  char text[Digits::kCapacity + 16];
  char* p = text;
  int x = d.exponent;
  if (x >= -4 && x < 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = 0; i < -x - 1; ++i) *p++ = '0';
    std::memcpy(p, d.data, d.size);
    p += d.size;
    x = 0;
  } else if (x >= 0 && static_cast<size_t>(x) < p_digits) {
    // The point goes after x + 1 digits.
    std::memcpy(p, d.data, static_cast<size_t>(x) + 1);
    p += x + 1;
    *p++ = '.';
    std::memcpy(p, d.data + x + 1, d.size - static_cast<size_t>(x) - 1);
    p += d.size - static_cast<size_t>(x) - 1;
    x = 0;
  } else {
    *p++ = d.data[0];
    *p++ = '.';
    std::memcpy(p, d.data + 1, d.size - 1);
    p += d.size - 1;
  }
  if (!state.conv.has_alt_flag()) {
    while (p[-1] == '0') --p;
    if (p[-1] == '.') --p;
  }
  if (x != 0) p = PrintExponent(x, upper ? 'E' : 'e', p);
  WriteBufferToSink(state.sign_char, string_view(text, static_cast<size_t>(p - text)), state.conv,
                    state.sink);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Hexadecimal notation (a A).

constexpr int kMinNormalExp = -1022;
constexpr int kHexDigitsInWord = 16;

void FormatA(uint64_t m, int exp, const FormatState& state, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  int lead = 0;
  int exponent = 0;
  uint64_t frac = 0;  // the digits after the point, from the top bit down
  if (m != 0) {
    int x = exp + 63 - __builtin_clzll(m);  // exponent of the leading bit
    frac = m << __builtin_clzll(m);         // leading bit at the top
    if (x >= kMinNormalExp) {
      lead = 1;
      frac <<= 1;
      exponent = x;
    } else {
      // Subnormal: keep the leading bit in the fraction, scaled to 2^-1022.
      frac >>= (kMinNormalExp - x - 1);
      exponent = kMinNormalExp;
    }
  }

  bool has_precision = state.conv.precision() >= 0;
  size_t precision = static_cast<size_t>(state.conv.precision());
  if (has_precision && precision < kHexDigitsInWord) {
    if (precision == 0) {
      constexpr uint64_t kHalf = uint64_t{1} << 63;
      if (frac > kHalf || (frac == kHalf && (lead & 1))) ++lead;
      frac = 0;
    } else {
      int drop = 64 - 4 * static_cast<int>(precision);
      uint64_t unit = uint64_t{1} << drop;
      uint64_t rem = frac & (unit - 1);
      uint64_t half = unit >> 1;
      frac -= rem;
      if (rem > half || (rem == half && (frac & unit))) {
        uint64_t sum = frac + unit;
        if (sum < frac) ++lead;  // carry out of the fraction
        frac = sum;
      }
    }
  }

  char text[4 + kHexDigitsInWord];
  char* p = text;
  *p++ = '0';
  *p++ = upper ? 'X' : 'x';
  *p++ = hex[lead];
  if ((has_precision && precision > 0) || (!has_precision && frac != 0) ||
      state.conv.has_alt_flag()) {
    *p++ = '.';
  }
  size_t printed = 0;
  while (frac != 0) {
    *p++ = hex[frac >> 60];
    frac <<= 4;
    ++printed;
  }
  size_t trailing = has_precision && precision > printed ? precision - printed : 0;

  char postfix[8];
  char* q = postfix;
  *q++ = upper ? 'P' : 'p';
  *q++ = exponent < 0 ? '-' : '+';
  unsigned mag = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  char digits[8];
  char* dend = digits + sizeof(digits);
  char* dbegin = dend;
  do {
    *--dbegin = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  std::memcpy(q, dbegin, static_cast<size_t>(dend - dbegin));
  q += dend - dbegin;
  FinalPrint(state, string_view(text, static_cast<size_t>(p - text)), 2, trailing,
             string_view(postfix, static_cast<size_t>(q - postfix)));
}

// The conversion `c` (a floating one) of v.
bool FloatToSink(double v, FormatConversionChar c, const FormatConversionSpecImpl& conv,
                 FormatSinkImpl* sink) {
  bool upper = IsUpperConv(c);
  char sign_char = '\0';
  double abs = v;
  if (std::signbit(v)) {
    sign_char = '-';
    abs = -v;
  } else if (conv.has_show_pos_flag()) {
    sign_char = '+';
  } else if (conv.has_sign_col_flag()) {
    sign_char = ' ';
  }

  if (std::isnan(abs) || std::isinf(abs)) {
    char text[4] = {sign_char};
    size_t len = sign_char != '\0' ? 1 : 0;
    std::memcpy(text + len, std::isnan(abs) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"),
                3);
    sink->PutPaddedString(string_view(text, len + 3), conv.width(), -1, conv.has_left_flag());
    return true;
  }

  size_t precision = conv.precision() < 0 ? 6 : static_cast<size_t>(conv.precision());
  FormatState state{sign_char, precision, conv, sink};

  // abs = m * 2^exp with m < 2^53.
  int frexp_exp = 0;
  double mantissa = std::frexp(abs, &frexp_exp);
  uint64_t m = static_cast<uint64_t>(std::ldexp(mantissa, 53));
  int exp = frexp_exp - 53;

  switch (c) {
    case FormatConversionChar::f:
    case FormatConversionChar::F:
      FormatF(m, exp, state);
      return true;
    case FormatConversionChar::e:
    case FormatConversionChar::E:
      return FormatE(m, exp, state, upper);
    case FormatConversionChar::g:
    case FormatConversionChar::G:
      return FormatG(m, exp, state, upper);
    default:
      FormatA(m, exp, state, upper);
      return true;
  }
}

}  // namespace

bool ConvertFloatImpl(double v, const FormatConversionSpecImpl& conv, FormatSinkImpl* sink) {
  FormatConversionChar c = conv.conversion_char();
  if (c == FormatConversionChar::v) c = FormatConversionChar::g;
  if (!IsFloatingConv(c)) return false;
  return FloatToSink(v, c, conv, sink);
}

}  // namespace str_format_internal
}  // namespace core
