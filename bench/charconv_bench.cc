// Number parsing (core::from_chars against fast_float and strtod, integer parsing against
// strtoll) and printing (FastIntToBuffer, SixDigitsToBuffer and RoundTripFloatToBuffer against
// snprintf), on the same inputs for both sides.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fast_float/fast_float.h>

#include "bench/harness.h"
#include "core/strings/charconv.h"
#include "core/strings/numbers.h"

namespace {

// The size of every input set and the operation count of every row, so the two cannot drift apart.
constexpr int kInputs = 100000;

// Draws raw bit patterns rather than values, so the results spread over the whole exponent range,
// subnormals included. The loop draws again for NaN, which is unequal to itself, for zero, and for
// anything from 1e308 up, which also excludes infinity.
double RandomDouble(std::mt19937_64& rng) {
  for (;;) {
    // Clears the sign bit, so every result is positive.
    uint64_t bits = rng() & ~(uint64_t{1} << 63);
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    if (d == d && d != 0 && d < 1e308) return d;
  }
}

// The format must take an int precision followed by a double. A fixed seed gives the same texts on
// each run. The buffer has ample room: the longest text asked for here, 17 digits with a
// three-digit exponent, is 23 characters.
std::vector<std::string> Texts(const char* fmt, int precision, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  char buf[128];
  for (int i = 0; i < kInputs; ++i) {
    std::snprintf(buf, sizeof(buf), fmt, precision, RandomDouble(rng));
    out.emplace_back(buf);
  }
  return out;
}

// Decimal texts with 30 significant digits: too many for the 64-bit fast paths.
std::vector<std::string> LongTexts(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < kInputs; ++i) {
    // Starting from 1 rather than 0 makes all 30 digits significant.
    std::string s(1, static_cast<char>('1' + rng() % 9));
    s += '.';
    for (int d = 0; d < 29; ++d) s += static_cast<char>('0' + rng() % 10);
    // The exponent lies between -300 and 299, so the texts stay within the range of normal doubles
    // and neither overflow nor underflow is measured.
    s += "e" + std::to_string(static_cast<int>(rng() % 600) - 300);
    out.push_back(s);
  }
  return out;
}

// Adding up the values makes every parse count. The total may reach infinity with inputs near
// 1e308, which is harmless because nobody reads it as a number.
template <typename Parse>
double SumParsed(const std::vector<std::string>& texts, Parse parse) {
  double sum = 0;
  for (const std::string& t : texts) sum += parse(t);
  return sum;
}

double Ours(const std::string& t) {
  double v = 0;
  core::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}
double FastFloat(const std::string& t) {
  double v = 0;
  fast_float::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}
// Unlike the other two, strtod takes no end pointer as input and needs the terminating null that
// c_str provides.
double Strtod(const std::string& t) { return std::strtod(t.c_str(), nullptr); }

// Our parser is measured anew against each peer, on the same texts.
void CompareParse(const std::string& what, const std::vector<std::string>& texts) {
  bench::Compare("parse " + what, "fast_float", kInputs,
                 [&] { return SumParsed(texts, Ours); },
                 [&] { return SumParsed(texts, FastFloat); });
  bench::Compare("parse " + what, "strtod", kInputs, [&] { return SumParsed(texts, Ours); },
                 [&] { return SumParsed(texts, Strtod); });
}

// The format callback writes into a 64-byte buffer and returns the length without the null.
// Reading a byte from the middle makes the printed text matter, not just its length: for -12345
// the length is 6 and the byte at index 3 is '3', code 51, so 57 is added.
template <typename T, typename Format>
uint64_t SumPrinted(const std::vector<T>& values, Format format) {
  char buf[64];
  uint64_t sum = 0;
  for (const T& v : values) {
    size_t n = format(v, buf);
    sum += n + static_cast<unsigned char>(buf[n / 2]);
  }
  return sum;
}

}  // namespace

int main() {
  using core::numbers_internal::FastIntToBuffer;
  {
    // Let the processor reach its working clock before the first measurement.
    std::vector<std::string> warm = Texts("%.*g", 17, 9);
    for (int i = 0; i < 20; ++i) bench::DoNotOptimize(SumParsed(warm, Strtod));
  }

  // Seventeen significant digits identify any double exactly; the six-digit set below gives the
  // parsers far shorter numbers.
  CompareParse("double, 17 digits", Texts("%.*g", 17, 1));
  CompareParse("double, 6 digits", Texts("%.*g", 6, 2));
  CompareParse("double, 30 digits", LongTexts(3));
  {
    // Thirteen hexadecimal digits are 52 bits, the whole fraction of a double. fast_float is not a
    // peer here because its default format is decimal.
    std::vector<std::string> hex = Texts("%.*a", 13, 4);
    bench::Compare("parse double, hexadecimal", "strtod", kInputs,
                   [&] { return SumParsed(hex, Ours); },
                   [&] { return SumParsed(hex, Strtod); });
  }

  std::mt19937_64 rng(5);
  std::vector<int32_t> ints32;
  std::vector<int64_t> ints64;
  std::vector<double> doubles;
  std::vector<float> floats;
  for (int i = 0; i < kInputs; ++i) {
    ints32.push_back(static_cast<int32_t>(rng() >> (32 + rng() % 32)) * ((i & 1) ? -1 : 1));
    // A random shift of 1 to 63 leaves between 63 and 1 bits, so short and long numbers both
    // occur. At least one bit is always shifted out, so the value is non-negative before the sign
    // is applied and negating it cannot overflow. Odd positions become negative.
    ints64.push_back(static_cast<int64_t>(rng() >> (1 + rng() % 63)) * ((i & 1) ? -1 : 1));
    double d = RandomDouble(rng);
    doubles.push_back(d);
    // At most 99999999 times 2 to the 29th, about 5.4e16, and if not zero at least 2 to the -70th,
    // so each value is well inside the range of a normal float.
    floats.push_back(static_cast<float>(std::ldexp(static_cast<double>(rng() % 100000000),
                                                    static_cast<int>(rng() % 100) - 70)));
  }

  {
    std::vector<std::string> texts;
    char buf[32];
    for (int64_t v : ints64) {
      std::snprintf(buf, sizeof(buf), "%" PRId64, v);
      texts.emplace_back(buf);
    }
    bench::Compare("parse int64", "strtoll", kInputs,
                   [&] {
                     int64_t sum = 0, v;
                     for (const std::string& t : texts) {
                       core::numbers_internal::safe_strto64_base(t, &v, 10);
                       sum += v;
                     }
                     return sum;
                   },
                   [&] {
                     int64_t sum = 0;
                     for (const std::string& t : texts) sum += std::strtoll(t.c_str(), nullptr, 10);
                     return sum;
                   });
  }

  bench::Compare("print int32", "snprintf", kInputs,
                 [&] {
                   return SumPrinted(ints32, [](int32_t v, char* b) {
                     // The function returns the end of what it wrote, so the difference is the
                     // length, the same quantity that snprintf returns.
                     return static_cast<size_t>(FastIntToBuffer(v, b) - b);
                   });
                 },
                 [&] {
                   return SumPrinted(ints32, [](int32_t v, char* b) {
                     return static_cast<size_t>(std::snprintf(b, 64, "%" PRId32, v));
                   });
                 });
  bench::Compare("print int64", "snprintf", kInputs,
                 [&] {
                   return SumPrinted(ints64, [](int64_t v, char* b) {
                     return static_cast<size_t>(FastIntToBuffer(v, b) - b);
                   });
                 },
                 [&] {
                   return SumPrinted(ints64, [](int64_t v, char* b) {
                     return static_cast<size_t>(std::snprintf(b, 64, "%" PRId64, v));
                   });
                 });
  bench::Compare("print double, six digits (%g)", "snprintf", kInputs,
                 [&] {
                   return SumPrinted(doubles, [](double v, char* b) {
                     return core::numbers_internal::SixDigitsToBuffer(v, b);
                   });
                 },
                 [&] {
                   return SumPrinted(doubles, [](double v, char* b) {
                     return static_cast<size_t>(std::snprintf(b, 64, "%g", v));
                   });
                 });
  bench::Compare("print float, round trip (%.9g)", "snprintf", kInputs,
                 [&] {
                   return SumPrinted(floats, [](float v, char* b) {
                     // This function returns the text rather than its length, so the cost of
                     // strlen is charged to our side.
                     return std::strlen(core::numbers_internal::RoundTripFloatToBuffer(v, b));
                   });
                 },
                 [&] {
                   return SumPrinted(floats, [](float v, char* b) {
                     // Nine significant digits are enough to restore any float.
                     return static_cast<size_t>(std::snprintf(b, 64, "%.9g", v));
                   });
                 });
  return 0;
}
