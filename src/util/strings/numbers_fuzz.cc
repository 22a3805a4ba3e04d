// Fuzz target: strto32_adapter and ParseInt32Prefix against the C library's strtol narrowed to 32
// bits, and SimpleItoaWithCommas against a formatter that prints groups of three with printf.
//
// Input: one byte that picks the base (-1 to 38, so that bases strtol refuses come up too), one
// byte that is the errno the caller had, then the text. The first eight bytes, zero-padded, are
// also the int64 that is formatted.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "util/strings/numbers.h"

namespace {

constexpr int kNumbersFuzzBaseCount = 40;
constexpr size_t kNumbersFuzzMaxTextBytes = 128;

bool IsStrtolBase(int base) { return base == 0 || (base >= 2 && base <= 36); }

struct Parsed {
  int32_t value;
  int errno_after;
  size_t consumed;
};

// strtol on `text` (NUL-terminated) clamped to int32, errno as the header promises: ERANGE when
// the value does not fit, strtol's own when it set one, otherwise the caller's.
// A base strtol refuses consumes nothing.
Parsed ReferenceParse(const char* text, int base, int caller_errno) {
  errno = 0;
  char* end = const_cast<char*>(text);
  const long wide = strtol(text, IsStrtolBase(base) ? &end : nullptr, base);
  const int strtol_errno = errno;
  Parsed parsed{0, caller_errno, static_cast<size_t>(end - text)};
  if (wide < INT32_MIN || wide > INT32_MAX) {
    parsed.value = wide < 0 ? INT32_MIN : INT32_MAX;
    parsed.errno_after = ERANGE;
    return parsed;
  }
  parsed.value = static_cast<int32_t>(wide);
  if (strtol_errno != 0) parsed.errno_after = strtol_errno;
  return parsed;
}

// Groups of three from the right, the sign with the leading group.
std::string ReferenceCommas(int64_t value) {
  char group[32];
  if (value > -1000 && value < 1000) {
    snprintf(group, sizeof(group), "%lld", static_cast<long long>(value));
    return group;
  }
  const int64_t low = value % 1000;
  snprintf(group, sizeof(group), ",%03d", static_cast<int>(low < 0 ? -low : low));
  return ReferenceCommas(value / 1000) + group;
}

void CheckParse(std::string_view text, int base, int caller_errno) {
  const std::string terminated(text);
  const Parsed expected = ReferenceParse(terminated.c_str(), base, caller_errno);

  errno = caller_errno;
  char* end = nullptr;
  const int32_t value = strto32_adapter(terminated.c_str(), &end, base);
  const int errno_after = errno;
  CHECK_EQ(value, expected.value) << core::CHexEscape(text) << " base " << base;
  CHECK_EQ(errno_after, expected.errno_after) << core::CHexEscape(text) << " base " << base;
  // The end pointer is unspecified for a base strtol refuses.
  if (IsStrtolBase(base)) {
    CHECK_EQ(static_cast<size_t>(end - terminated.c_str()), expected.consumed)
        << core::CHexEscape(text) << " base " << base;
  }

  errno = caller_errno;
  size_t consumed = SIZE_MAX;
  CHECK_EQ(strings::ParseInt32Prefix(text, &consumed, base), expected.value)
      << core::CHexEscape(text) << " base " << base;
  CHECK_EQ(errno, expected.errno_after) << core::CHexEscape(text) << " base " << base;
  CHECK_EQ(consumed, expected.consumed) << core::CHexEscape(text) << " base " << base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t number = 0;
  if (size > 0) memcpy(&number, data, std::min(size, sizeof(number)));
  CHECK_EQ(strings::SimpleItoaWithCommas(number), ReferenceCommas(number));

  if (size < 2) return 0;
  const int base = data[0] % kNumbersFuzzBaseCount - 1;
  const int caller_errno = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data) + 2,
                              std::min(size - 2, kNumbersFuzzMaxTextBytes));
  CheckParse(text, base, caller_errno);
  return 0;
}
