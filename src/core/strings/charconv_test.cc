#include "core/strings/charconv.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "core/strings/internal/charconv_bigint.h"
#include "core/strings/internal/charconv_parse.h"
#include "core/strings/internal/charconv_pow10.h"
#include "testing/test.h"

namespace core {
namespace {

uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof(b));
  return b;
}

struct Parsed {
  double value;
  std::errc ec;
  long consumed;
};

Parsed Parse(const std::string& s, chars_format fmt = chars_format::general) {
  double value = -12345.0;  // a sentinel that no case produces
  from_chars_result r = from_chars(s.data(), s.data() + s.size(), value, fmt);
  return {value, r.ec, static_cast<long>(r.ptr - s.data())};
}

constexpr std::errc kOk = std::errc();
constexpr std::errc kInvalid = std::errc::invalid_argument;
constexpr std::errc kRange = std::errc::result_out_of_range;
constexpr double kUntouched = -12345.0;

TEST_CASE("from_chars edge cases") {
  struct Case {
    const char* in;
    chars_format fmt;
    double want;
    std::errc ec;
    long consumed;
  };
  const chars_format G = chars_format::general;
  const chars_format S = chars_format::scientific;
  const chars_format F = chars_format::fixed;
  const chars_format H = chars_format::hex;
  const Case cases[] = {
      {"1e23", G, 9.999999999999999e22, kOk, 4},
      {"4.9406564584124654e-324", G, 0x1p-1074, kOk, 23},
      {"2.4703282292062328e-324", G, 0x1p-1074, kOk, 23},   // just above half the minimum
      {"2.4703282292062327e-324", G, 0.0, kRange, 23},      // just below
      {"9007199254740993", G, 9007199254740992.0, kOk, 16},  // tie between 2^53 and 2^53+2
      {"9007199254740995", G, 9007199254740996.0, kOk, 16},  // tie, rounds to the even one
      {"1e-400", G, 0.0, kRange, 6},
      {"-1e400", G, -DBL_MAX, kRange, 6},
      {"1.7976931348623157e308", G, DBL_MAX, kOk, 22},
      {"1.7976931348623159e308", G, DBL_MAX, kRange, 22},
      {"0x1p-1074", G, 0x1p-1074, kOk, 9},
      {"0x1p-1075", G, 0.0, kRange, 9},
      {"0x1.8p-1075", G, 0x1p-1074, kOk, 11},
      {"0x1.fffffffffffff8p1023", G, DBL_MAX, kRange, 23},
      {"0x1.fffffffffffff7p1023", G, DBL_MAX, kOk, 23},
      {"0x", G, 0.0, kOk, 1},
      {"0xz", G, 0.0, kOk, 1},
      {"-0x", G, -0.0, kOk, 2},
      {"0xinf", G, 0.0, kOk, 1},
      {"0x1p3", S, kUntouched, kInvalid, 0},
      {"0x1p3", G, 8.0, kOk, 5},
      {"0x1P3", F, 1.0, kOk, 3},
      {"1p3", H, 8.0, kOk, 3},
      {"0x1p3", H, 0.0, kOk, 1},
      {"A.8", H, 10.5, kOk, 3},
      {"infinity", G, HUGE_VAL, kOk, 8},
      {"-INFinity", G, -HUGE_VAL, kOk, 9},
      {"infinit", G, HUGE_VAL, kOk, 3},
      {"in", G, kUntouched, kInvalid, 0},
      {"1e", G, 1.0, kOk, 1},
      {"1e", S, kUntouched, kInvalid, 0},
      {"1e+", G, 1.0, kOk, 1},
      {"1e+", S, kUntouched, kInvalid, 0},
      {"1e5", F, 1.0, kOk, 1},
      {"1e5", S, 1e5, kOk, 3},
      {"1e0000000000000000005", G, 1e5, kOk, 21},
      {"1e12345678901", G, DBL_MAX, kRange, 13},
      {".", G, kUntouched, kInvalid, 0},
      {"-", G, kUntouched, kInvalid, 0},
      {"", G, kUntouched, kInvalid, 0},
      {"+1", G, kUntouched, kInvalid, 0},
      {"--1", G, kUntouched, kInvalid, 0},
      {".5", G, 0.5, kOk, 2},
      {"5.", G, 5.0, kOk, 2},
      {"-0", G, -0.0, kOk, 2},
      {"0.000e99999", G, 0.0, kOk, 11},
      {"000001.5000000", G, 1.5, kOk, 14},
      {"1.5x", G, 1.5, kOk, 3},
      {"123456789012345678901234567890", G, 1.2345678901234568e29, kOk, 30},
      {"0.000000000000000000000000000000000000000001234", G, 1.234e-42, kOk, 47},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.in));
    CAPTURE(static_cast<int>(c.fmt));
    Parsed got = Parse(c.in, c.fmt);
    EXPECT_EQ(Bits(got.value), Bits(c.want));
    EXPECT(got.ec == c.ec);
    EXPECT_EQ(got.consumed, c.consumed);
  }
}

TEST_CASE("from_chars NaN words and payloads") {
  struct Case {
    const char* in;
    long consumed;
    const char* payload;
  };
  const Case cases[] = {
      {"nan", 3, ""},
      {"NaN(abc_1)", 10, "abc_1"},
      {"nan(a-b)", 3, ""},
      {"nan(0x7)", 8, "0x7"},
      {"nan(", 3, ""},
      {"nan()", 5, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.in));
    Parsed got = Parse(c.in);
    EXPECT(std::isnan(got.value));
    EXPECT(got.ec == kOk);
    EXPECT_EQ(got.consumed, c.consumed);
    EXPECT_EQ(Bits(got.value), Bits(std::nan(c.payload)));
  }
  Parsed negative = Parse("-nan(12)");
  EXPECT(std::signbit(negative.value));
  EXPECT_EQ(Bits(-negative.value), Bits(std::nan("12")));
}

// Builds the exact decimal expansion of the point half-way between d and the next double up.
std::string HalfwayAbove(double d) {
  long double mid = (static_cast<long double>(d) + std::nextafter(d, HUGE_VAL)) / 2;
  char buf[1200];
  std::snprintf(buf, sizeof(buf), "%.1100Lf", mid);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  return s;
}

TEST_CASE("from_chars decides exact half-way points by their full digits") {
  const double bases[] = {1.0, 0.1, 3.0e-300, 0x1p-1060, 0x1.8p-1074, 1e300, 123456.789};
  for (double d : bases) {
    std::string half = HalfwayAbove(d);
    CAPTURE(half.size());
    CAPTURE(d);
    double up = std::nextafter(d, HUGE_VAL);
    double even = (Bits(d) & 1) == 0 ? d : up;
    EXPECT_EQ(Bits(Parse(half).value), Bits(even));
    // A nonzero digit anywhere after the tie moves it up, however far away.
    EXPECT_EQ(Bits(Parse(half + "000000000000000000000000000001").value), Bits(up));
    std::string below = half;
    below.back() = static_cast<char>(below.back() - 1);
    EXPECT_EQ(Bits(Parse(below + "9999999999").value), Bits(d));
  }
  // More than 768 significant digits whose first 768 are exactly a tie: the digit past them
  // must round up, not to even.
  std::string long_tie = HalfwayAbove(0x1p-1060);  // a subnormal tie has hundreds of digits
  std::string digits_only = long_tie.substr(long_tie.find_first_not_of("0."));
  REQUIRE_LT(digits_only.size(), 768u);
  std::string padded = long_tie + std::string(800 - digits_only.size(), '0') + "1";
  EXPECT_EQ(Bits(Parse(padded).value), Bits(std::nextafter(0x1p-1060, 1.0)));
}


TEST_CASE("from_chars refuses digit runs past the limit and takes those just below it") {
  using strings_internal::kDecimalDigitLimit;
  using strings_internal::kHexadecimalDigitLimit;
  // Hexadecimal integer digits: one below the limit overflows, the limit itself is refused.
  std::string hex = "1" + std::string(kHexadecimalDigitLimit - 2, '0');
  Parsed got = Parse(hex, chars_format::hex);
  EXPECT(got.ec == kRange);
  EXPECT_EQ(Bits(got.value), Bits(DBL_MAX));
  EXPECT_EQ(got.consumed, static_cast<long>(hex.size()));
  EXPECT(Parse(hex + "0", chars_format::hex).ec == kInvalid);
  // Decimal zeros after the point, then a significant digit.
  std::string tiny = "0." + std::string(kDecimalDigitLimit - 1, '0') + "1";
  got = Parse(tiny);
  EXPECT(got.ec == kRange);
  EXPECT_EQ(Bits(got.value), Bits(0.0));
  EXPECT(Parse("0." + std::string(kDecimalDigitLimit, '0') + "1").ec == kInvalid);
  // The exponent can make up for long digit runs: 10^-(limit-1) * 10^(limit-1) = 1.
  got = Parse(tiny + "e" + std::to_string(kDecimalDigitLimit));
  EXPECT(got.ec == kOk);
  EXPECT_EQ(got.value, 1.0);
}

using Big = strings_internal::BigUnsigned<strings_internal::kBigUnsignedWords>;

Big FromWords128(uint64_t high, uint64_t low) {
  Big b(high);
  b.ShiftLeft(64);
  b.AddWithCarry(0, low);
  return b;
}

TEST_CASE("ParseFloat<10> splits decimal text into mantissa and exponent around 19 digits") {
  using strings_internal::ParsedFloat;
  using strings_internal::ParseFloat;
  const struct {
    const char* text;
    chars_format fmt;
    uint64_t mantissa;
    int exponent;
    bool inexact;  // the mantissa text is kept for exact rounding
    int consumed;  // -1: nothing parsed
  } cases[] = {
      {"1234567890123456789", chars_format::general, 1234567890123456789u, 0, false, 19},
      {"12345678901234567891", chars_format::general, 1234567890123456789u, 1, true, 20},
      {"12345678901234567890", chars_format::general, 1234567890123456789u, 1, false, 20},
      {"1.234567890123456789", chars_format::general, 1234567890123456789u, -18, false, 20},
      {"123456789.0123456789", chars_format::general, 1234567890123456789u, -10, false, 20},
      {"1.2345678901234567891", chars_format::general, 1234567890123456789u, -18, true, 21},
      {"1.2345678901234567890e5", chars_format::general, 1234567890123456789u, -13, false, 23},
      {"123.4500e-3x", chars_format::general, 1234500, -7, false, 11},
      {"7.e5", chars_format::general, 7, 5, false, 4},
      {"7.", chars_format::general, 7, 0, false, 2},
      {"7e", chars_format::general, 7, 0, false, 1},
      {"7.5e3", chars_format::fixed, 75, -1, false, 3},
      {"7.5", chars_format::scientific, 0, 0, false, -1},
      {"007.5", chars_format::general, 75, -1, false, 5},
      {"0.0075", chars_format::general, 75, -4, false, 6},
  };
  for (const auto& c : cases) {
    CAPTURE(c.text);
    const std::string text = c.text;
    ParsedFloat parsed = ParseFloat<10>(text.data(), text.data() + text.size(), c.fmt);
    if (c.consumed < 0) {
      EXPECT(parsed.end == nullptr);
      continue;
    }
    REQUIRE(parsed.end != nullptr);
    EXPECT_EQ(parsed.end - text.data(), c.consumed);
    EXPECT_EQ(parsed.mantissa, c.mantissa);
    EXPECT_EQ(parsed.exponent, c.exponent);
    EXPECT_EQ(parsed.subrange_begin != nullptr, c.inexact);
  }
}

TEST_CASE("Power-of-ten tables hold the truncated top 128 bits of 10^e") {
  using namespace strings_internal;
  for (int e = kMinPower10; e <= kMaxPower10; ++e) {
    CAPTURE(e);
    const uint64_t high = Power10Mantissa(e);
    const uint64_t low = Power10MantissaLow(e);
    REQUIRE_EQ(high >> 63, 1u);
    // 10^e lies in [T, T + 1) * 2^(E2 - 64) for the 128-bit T: compare integers after moving
    // every power of two and the negative powers of ten across.
    const int shift = Power10Exponent(e) - 64;
    Big t = FromWords128(high, low);
    Big t_next = t;
    t_next.AddWithCarry(0, 1);
    Big power(1u);
    if (e >= 0) {
      power.MultiplyByTenToTheNth(e);
    } else {
      t.MultiplyByTenToTheNth(-e);
      t_next.MultiplyByTenToTheNth(-e);
    }
    if (shift >= 0) {
      t.ShiftLeft(shift);
      t_next.ShiftLeft(shift);
    } else {
      power.ShiftLeft(-shift);
    }
    REQUIRE_LE(strings_internal::Compare(t, power), 0);
    REQUIRE_GT(strings_internal::Compare(t_next, power), 0);
    if (Power10Exact(e)) REQUIRE(strings_internal::Compare(t, power) == 0);
  }
}

TEST_CASE("BigUnsigned powers of five agree however they are built") {
  Big slow(1u);
  for (int n = 0; n <= 1200; ++n) {
    CAPTURE(n);
    REQUIRE(Big::FiveToTheNth(n) == slow);
    slow.MultiplyBy(5u);
  }
  // Shifts across word boundaries: 2^k * 5^k built both ways is 10^k.
  for (int k : {1, 31, 32, 33, 64, 95, 500}) {
    CAPTURE(k);
    Big shifted = Big::FiveToTheNth(k);
    shifted.ShiftLeft(k);
    Big ten(1u);
    for (int i = 0; i < k; ++i) ten.MultiplyBy(10u);
    REQUIRE(shifted == ten);
  }
  Big gone(7u);
  gone.ShiftLeft(strings_internal::kBigUnsignedWords * 32);
  EXPECT_EQ(gone.size(), 0);
}

// Random inputs of many shapes, each with the form from_chars should be given and the text the C
// library's strtod should read for the same number.
class InputGenerator {
 public:
  explicit InputGenerator(uint64_t seed) : rng_(seed) {}

  struct Input {
    std::string ours;
    std::string reference;
    chars_format fmt = chars_format::general;
    // Significant hexadecimal digits; 0 for decimal inputs.
    int hex_digits = 0;
  };

  Input Next() {
    Input in;
    std::string sign = Chance(4) ? "-" : "";
    switch (rng_() % 10) {
      case 0:  // a random double, round-trip precision
        in.ours = Printf("%.17g", RandomDouble());
        break;
      case 1:  // a random double, fewer digits
        in.ours = Printf("%.*g", 1 + static_cast<int>(rng_() % 16), RandomDouble());
        break;
      case 2:
      case 3:  // random digits, any length up to 25, the point anywhere, any exponent
        in.ours = RandomDecimal(1 + rng_() % 25, static_cast<int>(rng_() % 700) - 360);
        break;
      case 4:  // the extremes: subnormals, the underflow edge, the overflow edge
        in.ours = RandomDecimal(1 + rng_() % 25, Chance(2) ? -345 + static_cast<int>(rng_() % 45)
                                                             : 290 + static_cast<int>(rng_() % 30));
        break;
      case 5:  // close to a half-way point between two doubles
        in.ours = NearHalfway();
        break;
      case 6:  // a random double in hexadecimal
        in.ours = Printf("%a", RandomDouble());
        in.hex_digits = 14;  // at most
        break;
      case 7:
      case 8: {  // random hexadecimal digits, through the "0x" prefix or the hex format
        std::string hex = RandomHex();
        in.hex_digits = SignificantHexDigits(hex);
        if (Chance(2)) {
          in.ours = "0x" + hex;
        } else {
          in.ours = hex;
          in.reference = "0x" + hex;
          in.fmt = chars_format::hex;
        }
        break;
      }
      default:  // long digit strings, now and then hundreds of digits
        in.ours = RandomDecimal(Chance(50) ? 100 + rng_() % 700 : 20 + rng_() % 40,
                                static_cast<int>(rng_() % 700) - 360);
        break;
    }
    if (in.reference.empty()) in.reference = in.ours;
    in.ours = sign + in.ours;
    in.reference = sign + in.reference;
    return in;
  }

 private:
  bool Chance(int one_in) { return rng_() % one_in == 0; }

  static std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2))) {
    char buf[2000];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
  }

  double RandomDouble() {
    double d;
    do {
      uint64_t bits = rng_() & ~(uint64_t{1} << 63);
      std::memcpy(&d, &bits, sizeof(d));
    } while (!std::isfinite(d) || d == 0);
    return d;
  }

  // `digits` digits (the first nonzero) with a point at a random place, or none, and an
  // exponent chosen so that the value is about 10^magnitude.
  std::string RandomDecimal(size_t digits, int magnitude) {
    std::string s;
    s += static_cast<char>('1' + rng_() % 9);
    for (size_t i = 1; i < digits; ++i) {
      // Runs of zeros and nines make long carries and near-ties.
      uint64_t r = rng_() % 16;
      s += r < 3 ? '0' : r < 6 ? '9' : static_cast<char>('0' + rng_() % 10);
    }
    int point = Chance(3) ? static_cast<int>(digits) : static_cast<int>(rng_() % (digits + 1));
    if (point < static_cast<int>(digits)) s.insert(static_cast<size_t>(point), ".");
    if (point == 0) s.insert(0, Chance(2) ? "0" : "");
    int exponent = magnitude - point + 1;
    if (exponent != 0 || Chance(2)) s += Printf("%c%d", Chance(2) ? 'e' : 'E', exponent);
    return s;
  }

  std::string NearHalfway() {
    double d = RandomDouble();
    if (Chance(4)) d = std::ldexp(d, -1000);  // subnormal and tiny neighbourhoods
    long double mid = (static_cast<long double>(d) + std::nextafter(d, HUGE_VAL)) / 2;
    if (Chance(20)) {  // the exact tie, sometimes nudged in its last digit
      std::string s = Printf("%.800Le", mid);
      size_t e = s.find('e');
      size_t last = s.find_last_not_of('0', e - 1);
      std::string mantissa = s.substr(0, last + 1);
      if (Chance(2)) mantissa += Chance(2) ? "0000000000000000001" : "";
      if (Chance(3) && mantissa.back() > '0') --mantissa.back();
      return mantissa + s.substr(e);
    }
    return Printf("%.*Le", 16 + static_cast<int>(rng_() % 25), mid);
  }

  std::string RandomHex() {
    static constexpr char kHex[] = "0123456789abcdefABCDEF";
    size_t digits = 1 + rng_() % 20;
    std::string s;
    for (size_t i = 0; i < digits; ++i) s += kHex[rng_() % 22];
    if (s.find_first_not_of('0') == std::string::npos) s[0] = '1';
    if (Chance(2)) s.insert(rng_() % (digits + 1), ".");
    if (s == ".") s = "1.";
    if (!Chance(5)) s += Printf("%c%d", Chance(2) ? 'p' : 'P', static_cast<int>(rng_() % 2300) - 1150);
    return s;
  }

  static int SignificantHexDigits(const std::string& hex) {
    int n = 0;
    bool leading = true;
    for (char c : hex) {
      if (c == 'p' || c == 'P') break;
      if (c == '.' || (leading && c == '0')) continue;
      leading = false;
      ++n;
    }
    return n;
  }

  std::mt19937_64 rng_;
};

// The C library of this system (glibc 2.36) misrounds some hexadecimal inputs whose result is
// subnormal, e.g. 0x40000000000102p-1083 (the dropped bits are above one half, yet it rounds
// down). There the reference is the long double parse, exact for up to 64 significant bits,
// rounded once to double; longer hexadecimal inputs with subnormal results are not compared.
bool HexSubnormalReference(const InputGenerator::Input& in, double strtod_value,
                           double* reference) {
  if (in.hex_digits == 0 || std::fabs(strtod_value) >= DBL_MIN) return false;
  if (in.hex_digits > 16) {
    *reference = std::nan("");
    return true;
  }
  *reference = static_cast<double>(std::strtold(in.reference.c_str(), nullptr));
  return true;
}

TEST_CASE("from_chars agrees with strtod bit for bit on a million random inputs") {
  constexpr int kInputs = 1000000;
  InputGenerator gen(20261214);
  int range_errors = 0;
  int skipped = 0;
  for (int i = 0; i < kInputs; ++i) {
    InputGenerator::Input in = gen.Next();
    char* ref_end;
    double want = std::strtod(in.reference.c_str(), &ref_end);
    if (HexSubnormalReference(in, want, &want) && std::isnan(want)) {
      ++skipped;
      continue;
    }
    long want_consumed = static_cast<long>(ref_end - in.reference.c_str()) -
                         static_cast<long>(in.reference.size() - in.ours.size());
    std::errc want_ec = kOk;
    // Every generated mantissa is nonzero: a zero or infinite result is a range error, which
    // stores the signed zero or the signed largest finite value.
    if (std::isinf(want)) {
      want = std::copysign(DBL_MAX, want);
      want_ec = kRange;
    } else if (want == 0) {
      want_ec = kRange;
    }
    range_errors += want_ec == kRange;
    Parsed got = Parse(in.ours, in.fmt);
    if (Bits(got.value) != Bits(want) || got.ec != want_ec || got.consumed != want_consumed) {
      CAPTURE(in.ours);
      CAPTURE(static_cast<int>(in.fmt));
      REQUIRE_EQ(Bits(got.value), Bits(want));
      REQUIRE(got.ec == want_ec);
      REQUIRE_EQ(got.consumed, want_consumed);
    }
  }
  EXPECT_GT(range_errors, 1000);
  EXPECT_LT(skipped, kInputs / 100);
}

}  // namespace
}  // namespace core
