// Fuzz target: HumanReadableNumBytes::ToString against a formatter in integer arithmetic written
// from the header's rules: below 1024 in magnitude the count and "B"; otherwise the largest unit
// K to E that keeps the value at least 1, one decimal for K and two for the others, and a leading
// "-" for negative counts. The smallest int64 is "-8E", as the existing test has it.
//
// The value shown is the count in the unit below, whole, divided by 1024 and rounded to the
// decimals (what the implementation documents; a tie may go either way). So "1.00M" stands for
// [1.0, 1.005) MiB of whole KiB.
//
// Input: the first eight bytes (zero-padded) are an int64 count. Two more bytes, when there, give
// a second count near a power of two: 2^(b % 63) plus the signed second byte, negated when b's top
// bit is set, so that the unit boundaries come up often.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "core/log/check.h"
#include "stats/strings/human_readable.h"

namespace {

constexpr uint64_t kUnitBytes = 1024;
constexpr char kUnitLetters[] = "KMGTPE";
constexpr int kUnitCount = 6;
constexpr int kPowerModulus = 63;
constexpr uint8_t kNegateBit = 0x80;

std::string Fixed(uint64_t tenths_or_hundredths, int decimals) {
  const uint64_t scale = decimals == 1 ? 10 : 100;
  char text[48];
  snprintf(text, sizeof(text), "%" PRIu64 ".%0*" PRIu64, tenths_or_hundredths / scale, decimals,
           tenths_or_hundredths % scale);
  return text;
}

// The texts the header allows for `bytes`: one, or two on a rounding tie.
void Reference(int64_t bytes, std::string* text, std::string* tie_text) {
  tie_text->clear();
  if (bytes == std::numeric_limits<int64_t>::min()) {
    *text = "-8E";
    return;
  }
  const std::string sign = bytes < 0 ? "-" : "";
  const uint64_t m = bytes < 0 ? uint64_t{0} - static_cast<uint64_t>(bytes)
                               : static_cast<uint64_t>(bytes);
  if (m < kUnitBytes) {
    *text = sign + std::to_string(m) + "B";
    return;
  }
  // unit: 1 for K .. 6 for E; below: the count in whole units of the unit below.
  int unit = 1;
  uint64_t below = m;
  while (unit < kUnitCount && below / kUnitBytes >= kUnitBytes) {
    below /= kUnitBytes;
    ++unit;
  }
  const int decimals = unit == 1 ? 1 : 2;
  const uint64_t scaled = below * (decimals == 1 ? 10 : 100);  // below < 2^20: no overflow
  const uint64_t whole = scaled / kUnitBytes;
  const uint64_t rest = scaled % kUnitBytes;
  const std::string letter(1, kUnitLetters[unit - 1]);
  if (2 * rest == kUnitBytes) {
    *text = sign + Fixed(whole, decimals) + letter;
    *tie_text = sign + Fixed(whole + 1, decimals) + letter;
    return;
  }
  *text = sign + Fixed(2 * rest > kUnitBytes ? whole + 1 : whole, decimals) + letter;
}

void Check(int64_t bytes) {
  std::string expected, tie;
  Reference(bytes, &expected, &tie);
  const std::string text = strings::HumanReadableNumBytes::ToString(bytes);
  CHECK(text == expected || (!tie.empty() && text == tie))
      << bytes << ": \"" << text << "\", the reference \"" << expected << "\""
      << (tie.empty() ? "" : " or \"" + tie + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t bytes = 0;
  memcpy(&bytes, data, std::min(size, sizeof(bytes)));
  Check(bytes);
  if (size >= sizeof(bytes) + 2) {
    const uint8_t power = data[sizeof(bytes)];
    const auto delta = static_cast<int8_t>(data[sizeof(bytes) + 1]);
    int64_t near = (int64_t{1} << (power % kPowerModulus)) + delta;
    if ((power & kNegateBit) != 0) near = -near;
    Check(near);
  }
  return 0;
}
