#include "msg/io/strtod.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/strings/charconv.h"
#include "core/strings/numbers.h"
#include "core/strings/str_format.h"

namespace msg::io {
namespace {

// Converts the number at the start of [text, last); a magnitude past the largest double reads as
// infinity (the core converter alone stops at the largest finite value).
double StrtodNoLocaleRange(const char* text, const char* last, const char** end) {
  double value = 0;
  const core::from_chars_result result = core::from_chars(text, last, value);
  if (result.ec == std::errc::result_out_of_range) {
    if (value > 1) value = std::numeric_limits<double>::infinity();
    else if (value < -1) value = -std::numeric_limits<double>::infinity();
  }
  if (end != nullptr) *end = result.ptr;
  return value;
}

}  // namespace

double NoLocaleStrtod(const char* text, char** end) {
  const char* stop = nullptr;
  const double value = StrtodNoLocaleRange(text, text + std::strlen(text), &stop);
  if (end != nullptr) *end = const_cast<char*>(stop);
  return value;
}

float SafeDoubleToFloat(double value) {
  // F is the largest finite float; H lies half a unit in F's last place above it.
  constexpr double kMaxFloat = static_cast<double>(std::numeric_limits<float>::max());
  constexpr double kHalfUlpAbove = 0x1FFFFFFp103;
  if (value > kMaxFloat) {
    return value <= kHalfUlpAbove ? std::numeric_limits<float>::max()
                                  : std::numeric_limits<float>::infinity();
  }
  if (value < -kMaxFloat) {
    return value >= -kHalfUlpAbove ? -std::numeric_limits<float>::max()
                                   : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

std::string SimpleDtoa(double value) {
  if (value >= std::numeric_limits<double>::infinity()) return "inf";
  if (value <= -std::numeric_limits<double>::infinity()) return "-inf";
  if (std::isnan(value)) return "nan";
  char buffer[32];
  int size = core::SnprintF(buffer, sizeof(buffer), "%.*g", 15, value);
  if (StrtodNoLocaleRange(buffer, buffer + size, nullptr) != value) {
    size = core::SnprintF(buffer, sizeof(buffer), "%.*g", 17, value);
  }
  return std::string(buffer, size);
}

std::string SimpleFtoa(float value) {
  char buffer[32];
  return core::numbers_internal::RoundTripFloatToBuffer(value, buffer);
}

}  // namespace msg::io
