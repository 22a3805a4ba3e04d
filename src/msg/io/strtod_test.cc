/*
 * Checks the number-to-text and text-to-number conversions against two kinds of reference: tables
 * of chosen edge values, and the C library run on random bit patterns. The generators have fixed
 * seeds, so a failing value turns up again on the next run. One test switches the process locale
 * to a decimal comma, so its expected values come from a reader bound to the C locale, and a guard
 * object sets the locale back afterwards.
 */
#include "msg/io/strtod.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <clocale>
#include <cstring>
#include <locale.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testing/test.h"

namespace msg::io {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST_CASE("SimpleDtoa and SimpleFtoa: texts") {
  const struct {
    double value;
    const char* text;
  } doubles[] = {
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e100, "1e+100"},
      {-0.0, "-0"},
      {0, "0"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::nan(""), "nan"},
      {-1.5, "-1.5"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      // 15 digits round up past the largest double, which reads back as infinity.
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247e-324"},
  };
  for (const auto& c : doubles) {
    const std::string expected = c.text;
    CAPTURE(expected);
    EXPECT_EQ(SimpleDtoa(c.value), c.text);
  }
  const struct {
    float value;
    const char* text;
  } floats[] = {
      {0.1f, "0.1"},         {1e8f, "1e+08"},          {1e-5f, "1e-05"},
      {0.0001f, "0.0001"},   {99999992.0f, "99999992"}, {-0.0f, "-0"},
      {3.4028235e38f, "3.4028235e+38"}, {std::numeric_limits<float>::infinity(), "inf"},
      {std::nanf(""), "nan"},
  };
  for (const auto& c : floats) {
    const std::string expected = c.text;
    CAPTURE(expected);
    EXPECT_EQ(SimpleFtoa(c.value), c.text);
  }
}

TEST_CASE("SimpleDtoa and SimpleFtoa: random values read back exactly") {
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    // Skipping here loses no finite float below: fbits holds the double's sign and top exponent
    // bits, so when all 11 exponent bits are set, the float's 8 are set too.
    if (!std::isfinite(d)) continue;
    const std::string text = SimpleDtoa(d);
    CAPTURE(text);
    REQUIRE_EQ(std::strtod(text.c_str(), nullptr), d);
    // No more digits than needed: 15 significant digits whenever they suffice.
    char shorter[40];
    std::snprintf(shorter, sizeof(shorter), "%.15g", d);
    if (std::strtod(shorter, nullptr) == d) REQUIRE_EQ(text, std::string(shorter));

    const uint32_t fbits = static_cast<uint32_t>(bits >> 32);
    float f;
    std::memcpy(&f, &fbits, sizeof(f));
    if (!std::isfinite(f)) continue;
    const std::string ftext = SimpleFtoa(f);
    CAPTURE(ftext);
    REQUIRE_EQ(std::strtof(ftext.c_str(), nullptr), f);
  }
}

// glibc's reading in the C locale, whatever the process locale is.
double CLocaleStrtod(const char* text, char** end) {
  // Built once, on the first call, and kept for the life of the process, since the loops below
  // call this function hundreds of thousands of times.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text, end, c_locale);
}

TEST_CASE("SimpleDtoa: the same text as the C library's %.15g, else %.17g") {
  auto expected_text = [](double d) {
    char text[40];
    std::snprintf(text, sizeof(text), "%.15g", d);
    // 9007199254740993.0 from the list below is 9007199254740992 as a double; 15 digits print it
    // as 9.00719925474099e+15, which reads back as 9007199254740990, so the 17-digit form is
    // expected.
    if (CLocaleStrtod(text, nullptr) != d) std::snprintf(text, sizeof(text), "%.17g", d);
    return std::string(text);
  };
  for (const double d : {0.1, 0.30000000000000004, 1e100, -0.0, 5e-324, 1.7976931348623157e308,
                         2.2250738585072014e-308, 9007199254740993.0, 123456789012345.67}) {
    EXPECT_EQ(SimpleDtoa(d), expected_text(d));
  }
  std::mt19937_64 rng(1215);
  int mismatches = 0;
  for (int i = 0; i < 1000000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    if (!std::isfinite(d)) continue;
    if (SimpleDtoa(d) != expected_text(d)) {
      // Mismatches are counted and at most five printed, so that a systematic difference does not
      // flood the log with up to a million lines.
      if (++mismatches <= 5) MESSAGE(SimpleDtoa(d) << " != " << expected_text(d));
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_CASE("NoLocaleStrtod: reads '.' in any locale and agrees with the C locale's strtod") {
  const char* locale = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      locale = name;
      break;
    }
  }
  // Restores the C locale however the test ends.
  struct RestoreCLocale {
    ~RestoreCLocale() { std::setlocale(LC_ALL, "C"); }
  } restore;
  // Without a comma locale the comparisons below still run, but they no longer show that the
  // process locale is ignored.
  if (locale == nullptr) {
    MESSAGE("no locale with a decimal comma is installed: the C locale only");
  } else {
    // Under the decimal comma the C library's own reader stops at the '.'.
    EXPECT_EQ(std::strtod("1.5", nullptr), 1.0);
  }
  std::vector<std::string> texts = {"1.5",   "1.5x",  "abc",    "",       "-2.5e-3", "1e400",
                                    "-1e400", "1e-400", "1e",   "1e+",    ".5",      "5.",
                                    "-",     "0x1p3",  "inf",    "-nan",    "1,5",
                                    "3.4028235e38", "00012.50e1f", "-0"};
  std::mt19937_64 rng(30);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    char text[40];
    // The bit patterns are not filtered for finiteness here, so some texts can be infinities or
    // NaNs. Odd rounds print up to 17 digits, even rounds six decimals with an exponent.
    std::snprintf(text, sizeof(text), i % 2 ? "%.17g" : "%.6e", d);
    // The C library wrote the number under the current locale; read it with a point.
    for (char* c = text; *c != 0; ++c) {
      if (*c == ',') *c = '.';
    }
    texts.emplace_back(text);
  }
  for (const std::string& text : texts) {
    CAPTURE(text);
    char* end = nullptr;
    char* expected_end = nullptr;
    const double value = NoLocaleStrtod(text.c_str(), &end);
    const double expected = CLocaleStrtod(text.c_str(), &expected_end);
    // NaN equals nothing, itself included, so it needs its own branch. The sign is compared
    // separately below because -0 == 0 would let a lost sign through.
    if (std::isnan(expected)) {
      REQUIRE(std::isnan(value));
    } else {
      REQUIRE_EQ(value, expected);
      REQUIRE_EQ(std::signbit(value), std::signbit(expected));
    }
    // The number of characters read must match as well: 3 for "1.5x", 1 for "1e" and for "1,5", 0
    // for "abc".
    REQUIRE_EQ(end - text.c_str(), expected_end - text.c_str());
  }
  EXPECT_EQ(NoLocaleStrtod("1e400", nullptr), kInf);
  // Unlike the C library, neither a '+' nor leading whitespace starts a number.
  for (const char* text : {"+1", " 7"}) {
    char* end = nullptr;
    EXPECT_EQ(NoLocaleStrtod(text, &end), 0.0);
    EXPECT_EQ(end, text);
  }
}

TEST_CASE("SafeDoubleToFloat: the edges of the float range") {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kFloatInf = std::numeric_limits<float>::infinity();
  // The largest float is 0x1FFFFFEp103 and one more unit in its last place would be 0x2000000p103,
  // so this is the midpoint. It must still give kMax, and the very next double infinity;
  // 3.4028235e38 lies between kMax and the midpoint.
  constexpr double kHalfUlpAbove = 0x1FFFFFFp103;
  const struct {
    double value;
    float expected;
  } cases[] = {
      {3.4028235e38, kMax},
      {kHalfUlpAbove, kMax},
      {std::nextafter(kHalfUlpAbove, kInf), kFloatInf},
      {1e39, kFloatInf},
      {-3.4028235e38, -kMax},
      {-kHalfUlpAbove, -kMax},
      {-1e39, -kFloatInf},
      {kInf, kFloatInf},
      {0.1, 0.1f},
      {static_cast<double>(kMax), kMax},
  };
  for (const auto& c : cases) {
    CAPTURE(c.value);
    EXPECT_EQ(SafeDoubleToFloat(c.value), c.expected);
  }
  EXPECT(std::isnan(SafeDoubleToFloat(std::nan(""))));
}

}  // namespace
}  // namespace msg::io
