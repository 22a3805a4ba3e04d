/*
 * Checks the floating conversions in two ways: against a table of exact expected strings, and
 * against the C library's snprintf for random values and formats. Format runs the code under test
 * and CFormat produces the reference text, so a random case is one format string and one double
 * passed to both. The generators aim at subnormals, exact decimal ties and the ends of the
 * exponent range. The remaining tests cover the locale's decimal point, results too long for an
 * int, and a conversion character that isn't floating.
 */
#include "core/strings/internal/str_format/float_conversion.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/strings/internal/str_format/bind.h"
#include "core/strings/str_format.h"
#include "testing/test.h"

namespace core {
namespace str_format_internal {
namespace {

std::string Format(const char* format, double v) { return FormatPack(format, {v}); }

// Formats twice: the first call writes nothing and returns the length without the terminator, the
// second fills the string. The extra byte holds snprintf's terminating NUL, and the last resize
// drops it. The format must consume exactly one double.
std::string CFormat(const char* format, double v) {
  int n = std::snprintf(nullptr, 0, format, v);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), format, v);
  s.resize(static_cast<size_t>(n));
  return s;
}

TEST_CASE("Floating conversions of edge values") {
  const double kNan = std::nan("");
  const double kInf = std::numeric_limits<double>::infinity();
  const double kMinSubnormal = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* format;
    double value;
    const char* want;
  };
  // For %a the rounding works on hex digits. 1.5 is 0x1.8p+0, a tie at precision 0, and the odd
  // leading 1 goes up to 2. 2.5 is 0x1.4p+1, below the tie, so it stays 1. 1.96875 is 0x1.f8p+0, a
  // tie after the odd digit f, so it carries to 0x2.0.
  const Case cases[] = {
      {"%.0f", 0.5, "0"},  // ties go to even
      {"%.0f", 1.5, "2"},
      {"%.0f", 2.5, "2"},
      {"%.2f", 2.675, "2.67"},  // the stored value is below the tie
      {"%.30f", 1e-30, "0.000000000000000000000000000001"},
      {"%.3f", 0.9995, "1.000"},  // rounds up through the point
      {"%.0f", 9.5, "10"},
      {"%f", 1e-300, "0.000000"},
      {"%.0f", 0x1p-1074, "0"},
      {"%e", 0.0, "0.000000e+00"},
      {"%e", -0.0, "-0.000000e+00"},
      {"%E", 1e100, "1.000000E+100"},
      {"%.0e", 12345, "1e+04"},
      {"%#.0e", 12345, "1.e+04"},
      {"%.2e", 9.995, "9.99e+00"},
      {"%.2e", 9.9951, "1.00e+01"},  // carry out of the first digit
      {"%g", 100000, "100000"},
      {"%g", 1e6, "1e+06"},
      {"%g", 0.0001, "0.0001"},
      {"%g", 0.00001, "1e-05"},
      {"%#g", 1, "1.00000"},
      {"%#.2g", 99.99, "1.0e+02"},  // rounding carries into the next exponent: style e, 2 digits
      {"%#.3G", 999.96, "1.00E+03"},
      {"%.0g", 5, "5"},
      {"%g", 0.0, "0"},
      {"%G", 1e-10, "1E-10"},
      {"%a", 1, "0x1p+0"},
      {"%a", 0.0, "0x0p+0"},
      {"%a", kMinSubnormal, "0x0.0000000000001p-1022"},
      {"%.0a", 1.5, "0x2p+0"},
      {"%.0a", 2.5, "0x1p+1"},
      {"%A", 255, "0X1.FEP+7"},
      {"%.1a", 1.96875, "0x2.0p+0"},  // the carry out of the fraction bumps the leading digit
      {"%#a", 1, "0x1.p+0"},
      {"%012.2a", -1, "-0x001.00p+0"},
      {"%f", kNan, "nan"},
      {"%F", kNan, "NAN"},
      {"%+8f", kNan, "    +nan"},
      {"%08f", kInf, "     inf"},
      {"%-6E", -kInf, "-INF  "},
      {"%010.3f", -1.5, "-00001.500"},
      {"%-10.3f|", 1.5, "1.500     |"},
      {"% .1f", 2.25, " 2.2"},
      {"%+.1e", 2.25, "+2.2e+00"},
      {"%v", 0.1, "0.1"},
      {"%.40e", 1.0, "1.0000000000000000000000000000000000000000e+00"},  // C library path
  };
  for (const Case& c : cases) {
    std::string format = c.format;
    CAPTURE(format);
    CAPTURE(c.value);
    EXPECT_EQ(Format(c.format, c.value), c.want);
  }
  EXPECT_EQ(Format("%f", 1e300), CFormat("%f", 1e300));
  // 1e300 has 301 digits before the point; the point and the six default decimals add 7.
  EXPECT_EQ(Format("%f", 1e300).size(), 301u + 7u);
}

// Doubles that exercise every path: random bit patterns (all magnitudes, subnormals), short
// mantissas at random scales (exact decimal ties), and integers and halves.
double RandomDouble(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: {
      // Keeps the random sign and fraction and clears the exponent field for the next line to
      // fill. An exponent of 0 yields a subnormal or zero.
      uint64_t bits = rng() & ~(uint64_t{0x7FF} << 52);
      bits |= (rng() % 0x7FF) << 52;  // finite: any exponent but all ones
      double d;
      std::memcpy(&d, &bits, sizeof(d));
      return d;
    }
    case 1: {
      uint64_t bits = rng() & ((uint64_t{1} << 52) - 1);  // subnormal or tiny
      if (rng() % 2) bits |= (rng() % 40) << 52;
      double d;
      std::memcpy(&d, &bits, sizeof(d));
      return rng() % 2 ? d : -d;
    }
    case 2:
      // At most 12 significant bits, scaled by 2^-100 to 2^99, so short binary fractions are
      // common. For example 5 * 2^-1 is 2.5, an exact tie at precision 0.
      return std::ldexp(static_cast<double>(rng() % 4096), static_cast<int>(rng() % 200) - 100);
    default:
      // Multiples of 1/8 from -125000 to 124999.875. The cast to a signed type must come before
      // the subtraction, which would otherwise wrap around for small draws.
      return static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 8;
  }
}

TEST_CASE("Floating conversions match the C library byte for byte") {
  // A fixed seed repeats the same cases on every run, so a failure can be reproduced.
  std::mt19937_64 rng(20261214);
  const char kConvs[] = "fFeEgGaA";
  const char kFlags[] = "-+ #0";
  constexpr int kIterations = 400000;
  int mismatches = 0;
  // Stops after ten mismatches, so that a broken conversion doesn't report hundreds of thousands
  // of failures.
  for (int i = 0; i < kIterations && mismatches < 10; ++i) {
    double v = RandomDouble(rng);
    char conv = kConvs[rng() % 8];
    char format[32];
    char* p = format;
    *p++ = '%';
    for (int f = 0; f < 5; ++f) {
      if (rng() % 3 == 0) *p++ = kFlags[f];
    }
    // A drawn width of 0 prints a plain "0", which printf syntax reads as the zero-padding flag
    // and not as a width.
    if (rng() % 2) p += std::snprintf(p, 8, "%d", static_cast<int>(rng() % 40));
    // Precisions 0..39 mostly, sometimes none, sometimes beyond the exact scientific range.
    int precision_kind = static_cast<int>(rng() % 10);
    if (precision_kind < 8) {
      p += std::snprintf(p, 8, ".%d", static_cast<int>(rng() % 40));
    } else if (precision_kind == 8) {
      p += std::snprintf(p, 8, ".%d", 40 + static_cast<int>(rng() % 30));
    }
    *p++ = conv;
    *p = '\0';
    std::string ours = Format(format, v);
    std::string want = CFormat(format, v);
    if (ours != want) {
      ++mismatches;
      std::string format_text = format;
      CAPTURE(format_text);
      CAPTURE(v);
      EXPECT_EQ(ours, want);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Values of every magnitude, with decimal-looking ones (short digit strings at any scale, whose
// neighbours in decimal sit close to rounding ties) and powers of ten.
double RandomExtremeDouble(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: {
      uint64_t bits = rng() & ~(uint64_t{0x7FF} << 52);
      bits |= (rng() % 0x7FF) << 52;
      double d;
      std::memcpy(&d, &bits, sizeof(d));
      return d;
    }
    case 1: {
      char text[40];
      // Up to five digits at 10^-330 to 10^309. The ends go past the range of double, so strtod
      // also returns zeros and infinities here.
      std::snprintf(text, sizeof(text), "%llue%d", static_cast<unsigned long long>(rng() % 100000),
                    static_cast<int>(rng() % 640) - 330);
      return std::strtod(text, nullptr);
    }
    case 2:
      // Exponents run from -323, which is subnormal, to 316; those above 308 give infinity.
      return std::pow(10.0, static_cast<int>(rng() % 640) - 323);
    default:
      // The shift leaves 53 bits, which a double holds exactly. The scale runs from 2^-1126, where
      // even the largest draws end up near the smallest subnormal 2^-1074, to 2^973, where large
      // ones overflow to infinity.
      return std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 2100) - 1126);
  }
}

TEST_CASE("%e and %g of any magnitude and precision match the C library byte for byte") {
  std::mt19937_64 rng(49);
  const char kConvs[] = "eEgG";
  const char kFlags[] = "-+ #0";
  constexpr int kIterations = 200000;
  int mismatches = 0;
  for (int i = 0; i < kIterations && mismatches < 10; ++i) {
    const double v = RandomExtremeDouble(rng);
    char format[32];
    char* p = format;
    *p++ = '%';
    for (int f = 0; f < 5; ++f) {
      if (rng() % 4 == 0) *p++ = kFlags[f];
    }
    if (rng() % 4 == 0) p += std::snprintf(p, 8, "%d", static_cast<int>(rng() % 30));
    // Mostly the lengths of everyday output, then around the fast paths' limits, then the
    // longest expansions a double has.
    const int kind = static_cast<int>(rng() % 10);
    // Stays -1 for one kind in ten, which leaves the precision out of the format and so tests the
    // default of 6.
    int precision = -1;
    if (kind < 6) {
      precision = static_cast<int>(rng() % 20);
    } else if (kind < 8) {
      // 36 to 45 lies on both sides of 39, the last precision done without the C library.
      precision = 36 + static_cast<int>(rng() % 10);
    } else if (kind < 9) {
      precision = static_cast<int>(rng() % 800);
    }
    if (precision >= 0) p += std::snprintf(p, 8, ".%d", precision);
    *p++ = kConvs[rng() % 4];
    *p = '\0';
    const std::string ours = Format(format, v);
    const std::string want = CFormat(format, v);
    if (ours != want) {
      ++mismatches;
      std::string format_text = format;
      CAPTURE(format_text);
      CAPTURE(v);
      EXPECT_EQ(ours, want);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_CASE("Floating output never follows the locale's decimal point") {
  struct Case {
    const char* format;
    double value;
  };
  const Case cases[] = {
      {"%.45e", 1e300},  {"%.50g", 1e-300}, {"%e", 1.5},     {"%g", 1e300},  {"%G", 1e-300},
      {"%.60e", 0.1},    {"%f", 2.5},       {"%#.0e", 1e200}, {"%a", 0.75},  {"%.3f", 1e-5},
  };
  // The expected strings must be made before setlocale below, while the C library still writes a
  // point; made later, they would contain commas.
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(CFormat(c.format, c.value));

  // A locale with a decimal comma; scripts/test compiles it where the system lacks it.
  const char* locale = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
    // A failed setlocale returns null and leaves the locale unchanged, so trying several spellings
    // is harmless.
    if (std::setlocale(LC_ALL, name) != nullptr) {
      locale = name;
      break;
    }
  }
  if (locale == nullptr) {
    MESSAGE("skipped: no locale with a decimal comma is installed");
    return;
  }
  // The C library now writes commas: the locale is in force.
  const std::string localized = CFormat("%.1f", 2.5);
  for (size_t i = 0; i < std::size(cases); ++i) {
    CAPTURE(cases[i].format);
    EXPECT_EQ(Format(cases[i].format, cases[i].value), expected[i]);
  }
  // The locale belongs to the whole process, so it is put back before other tests run.
  std::setlocale(LC_ALL, "C");
  // Proves that the comma was really in force during the loop; without it the comparisons above
  // would show nothing.
  EXPECT_EQ(localized, "2,5");
}

TEST_CASE("A conversion too long to count in an int fails; one just short of that is whole") {
  char buf[32];
  // Cleared first, so that an old EOVERFLOW can't satisfy the check below.
  errno = 0;
  // The precision alone is INT_MAX, and the other 7 characters push the length past what the int
  // result can hold.
  EXPECT_EQ(core::SnprintF(buf, sizeof(buf), "%.*e|", std::numeric_limits<int>::max(), 1.0), -1);
  EXPECT_EQ(errno, EOVERFLOW);

  // "1." + precision digits + "e+00|"
  const int precision = std::numeric_limits<int>::max() - 10;
  // The total is INT_MAX - 3, which still fits. The return value counts the whole output although
  // the buffer holds only its start.
  EXPECT_EQ(core::SnprintF(buf, sizeof(buf), "%.*e|", precision, 1.0), precision + 7);
  // Of the 32 bytes one is the terminator, leaving 31 characters: "1." and 29 zeros.
  EXPECT_EQ(std::string(buf), "1." + std::string(29, '0'));
}

TEST_CASE("Floating conversions reject the other conversions") {
  std::string out;
  FormatSinkImpl sink{FormatRawSinkImpl(&out)};
  // Builds the spec directly, without a format string, so the integer conversion d reaches
  // ConvertFloatImpl itself. The two -1 values mean no width and no precision.
  FormatConversionSpecImpl spec(FormatConversionChar::d, Flags::kBasic, LengthMod::none, -1, -1);
  EXPECT_FALSE(ConvertFloatImpl(1.0, spec, &sink));
}

}  // namespace
}  // namespace str_format_internal
}  // namespace core
