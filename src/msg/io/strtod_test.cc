#include "msg/io/strtod.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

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

}  // namespace
}  // namespace msg::io
