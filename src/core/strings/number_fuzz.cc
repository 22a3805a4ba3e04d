// Fuzz target: number parsing against the C library.
//
// Whatever from_chars reads as an in-range double, strtod must read from the same characters to
// the same bits. Integers that the strict parsers accept must print back to what they parse to.
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/strings/charconv.h"
#include "core/strings/numbers.h"

namespace {

void CheckAgainstStrtod(std::string_view text, core::chars_format format) {
  double value = 0;
  const core::from_chars_result result =
      core::from_chars(text.data(), text.data() + text.size(), value, format);
  if (result.ec != std::errc() || std::isnan(value)) return;
  CHECK(result.ptr > text.data() && result.ptr <= text.data() + text.size());
  std::string consumed(text.data(), result.ptr);
  if ((format & core::chars_format::hex) == core::chars_format::hex) {
    // strtod reads a hexadecimal number only after "0x", which the hex form goes without.
    const bool negative = !consumed.empty() && consumed[0] == '-';
    consumed.insert(negative ? 1 : 0, "0x");
  }
  char* end = nullptr;
  errno = 0;
  double expected = std::strtod(consumed.c_str(), &end);
  CHECK(end == consumed.c_str() + consumed.size()) << consumed;
  // The C library of this system rounds some subnormal hexadecimal values toward zero
  // (0x20000000000053p-1076 reads as 0x0.8000000000014p-1022, not ...15); the C++ library's
  // reader rounds them to nearest, and is the reference there.
  const bool negative = !consumed.empty() && consumed[0] == '-';
  const std::string_view unsigned_text = std::string_view(consumed).substr(negative ? 1 : 0);
  const bool tiny = std::fabs(expected) < DBL_MIN || std::fabs(value) < DBL_MIN;
  if (tiny && unsigned_text.size() > 2 &&
      unsigned_text[0] == '0' && (unsigned_text[1] == 'x' || unsigned_text[1] == 'X')) {
    const std::string_view hex = unsigned_text.substr(2);
    double magnitude = 0;
    const std::from_chars_result exact =
        std::from_chars(hex.data(), hex.data() + hex.size(), magnitude, std::chars_format::hex);
    CHECK(exact.ec == std::errc() && exact.ptr == hex.data() + hex.size()) << consumed;
    expected = negative ? -magnitude : magnitude;
  }
  CHECK(std::memcmp(&value, &expected, sizeof(value)) == 0)
      << consumed << ": " << value << " against " << expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Words and hexadecimal forms the C library does not read the same way stay out of the check.
  const bool has_word = text.find_first_of("iInN") != std::string_view::npos;
  if (!has_word) {
    CheckAgainstStrtod(text, core::chars_format::general);
    CheckAgainstStrtod(text, core::chars_format::scientific);
    CheckAgainstStrtod(text, core::chars_format::fixed);
    CheckAgainstStrtod(text, core::chars_format::hex);
  }
  double d;
  core::SimpleAtod(text, &d);

  // The strict integer parsers and strtoll agree on every whole number in range, either way
  // round, around ASCII white space.
  const size_t first = text.find_first_not_of(" \t\n\v\f\r");
  const size_t last = text.find_last_not_of(" \t\n\v\f\r");
  const std::string trimmed(first == std::string_view::npos ? std::string_view()
                                                            : text.substr(first, last - first + 1));
  for (const int base : {0, 2, 8, 10, 16, 36}) {
    int64_t value;
    const bool ours = core::numbers_internal::safe_strto64_base(text, &value, base);
    char* end = nullptr;
    errno = 0;
    const long long expected = std::strtoll(trimmed.c_str(), &end, base);
    const bool theirs = !trimmed.empty() && errno == 0 && end == trimmed.c_str() + trimmed.size() &&
                        trimmed.find('\0') == std::string::npos;
    CHECK(ours == theirs) << "base " << base << ": " << trimmed;
    if (ours) CHECK(value == expected) << "base " << base << ": " << trimmed;
  }
  uint64_t unsigned_value;
  core::numbers_internal::safe_strtou64_base(text, &unsigned_value, 0);
  return 0;
}
