/*
 * Parses and formats integers around the C library's strtol. ParseInt32Prefix copies its view into
 * a terminated string and hands it to strto32_adapter, which narrows the result and settles errno.
 * Formatting builds the digits backwards and reverses them once.
 */
#include "util/strings/numbers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

int32_t strto32_adapter(const char* nptr, char** endptr, int base) {
  const int saved_errno = errno;
  errno = 0;
  const long result = strtol(nptr, endptr, base);
  // Where long is 64 bits, 99999999999999999999 comes back as LONG_MAX, which a plain cast would
  // turn into -1, so saturation is handled before any narrowing.
  if (errno == ERANGE && result == LONG_MIN) return INT32_MIN;
  if (errno == ERANGE && result == LONG_MAX) return INT32_MAX;
  if (errno != 0) return static_cast<int32_t>(result);
  if (result < INT32_MIN) {
    errno = ERANGE;
    return INT32_MIN;
  }
  if (result > INT32_MAX) {
    errno = ERANGE;
    return INT32_MAX;
  }
  // Undoes the zeroing above, which was needed because strtol leaves errno alone on success.
  errno = saved_errno;
  return static_cast<int32_t>(result);
}

char* strdup_with_new(const char* str) {
  if (str == nullptr) return nullptr;
  const size_t length = strlen(str);
  // The caller frees this with delete[].
  char* copy = new char[length + 1];
  memcpy(copy, str, length);
  copy[length] = '\0';
  return copy;
}

namespace strings {
namespace {

// The bases strtol accepts besides 0.
constexpr int kMinStrtolBase = 2;
constexpr int kMaxStrtolBase = 36;

}  // namespace

int32_t ParseInt32Prefix(std::string_view text, size_t* consumed, int base) {
  const std::string terminated(text);
  // For a base it refuses strtol need not write the end pointer at all.
  const bool valid_base = base == 0 || (base >= kMinStrtolBase && base <= kMaxStrtolBase);
  char* end = nullptr;
  const int32_t value = strto32_adapter(terminated.c_str(), valid_base ? &end : nullptr, base);
  if (consumed != nullptr) {
    *consumed = valid_base ? static_cast<size_t>(end - terminated.c_str()) : 0;
  }
  return value;
}

std::string SimpleItoaWithCommas(int64_t value) {
  // Work on the magnitude as unsigned so that the most negative value needs no special case.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string reversed;
  int digits = 0;
  do {
    // For 1234567 the buffer grows to 765,432,1; testing before the push means no comma ends up
    // ahead of the leading digit.
    if (digits > 0 && digits % 3 == 0) reversed.push_back(',');
    reversed.push_back(static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
    ++digits;
  } while (magnitude != 0);
  if (value < 0) reversed.push_back('-');
  return std::string(reversed.rbegin(), reversed.rend());
}

}  // namespace strings
