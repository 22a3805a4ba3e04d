#include "msg/io/strtod.h"

#include <cmath>
#include <limits>
#include <system_error>

#include "core/strings/charconv.h"
#include "core/strings/numbers.h"
#include "core/strings/str_format.h"

namespace msg::io {
namespace {

// Reads back a number that SimpleDtoa wrote; a magnitude past the largest double reads as
// infinity (the core converter alone stops at the largest finite value).
double ReadBack(const char* text, const char* end) {
  double value = 0;
  const core::from_chars_result result = core::from_chars(text, end, value);
  if (result.ec == std::errc::result_out_of_range) {
    if (value > 1) return std::numeric_limits<double>::infinity();
    if (value < -1) return -std::numeric_limits<double>::infinity();
  }
  return value;
}

}  // namespace

std::string SimpleDtoa(double value) {
  if (value >= std::numeric_limits<double>::infinity()) return "inf";
  if (value <= -std::numeric_limits<double>::infinity()) return "-inf";
  if (std::isnan(value)) return "nan";
  char buffer[32];
  int size = core::SnprintF(buffer, sizeof(buffer), "%.*g", 15, value);
  if (ReadBack(buffer, buffer + size) != value) {
    size = core::SnprintF(buffer, sizeof(buffer), "%.*g", 17, value);
  }
  return std::string(buffer, size);
}

std::string SimpleFtoa(float value) {
  char buffer[32];
  return core::numbers_internal::RoundTripFloatToBuffer(value, buffer);
}

}  // namespace msg::io
