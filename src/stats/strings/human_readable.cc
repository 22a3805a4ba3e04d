#include "stats/strings/human_readable.h"

#include <cstdio>
#include <limits>

#include "core/strings/str_format.h"

namespace strings {

std::string HumanReadableNumBytes::ToString(int64_t bytes) {
  if (bytes == std::numeric_limits<int64_t>::min()) return "-8E";
  const char* sign = bytes < 0 ? "-" : "";
  const uint64_t m = static_cast<uint64_t>(bytes < 0 ? -bytes : bytes);
  char text[32];
  if (m < 1024) {
    snprintf(text, sizeof text, "%s%lluB", sign, static_cast<unsigned long long>(m));
    return text;
  }
  // Each unit covers [2^(10k), 2^(10k+10)); the value is shown scaled to it with one more 1024
  // divided off as a fraction, so K keeps its full count.
  static constexpr char kUnits[] = "KMGTPE";
  int unit = 0;
  uint64_t scaled = m;
  while (unit < 5 && m >= (uint64_t{1} << (10 * (unit + 2)))) ++unit;
  if (unit > 0) scaled = m >> (10 * unit);
  // A decimal point whatever the locale, which the JVM sets from the environment.
  core::SnprintF(text, sizeof text, "%s%.*f%c", sign, unit == 0 ? 1 : 2,
                 static_cast<double>(scaled) / 1024.0, kUnits[unit]);
  return text;
}

}  // namespace strings
