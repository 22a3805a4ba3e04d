/*
 * Turns an error number into text: StrError copies a table entry or calls StrErrorInternal, which
 * also fills the table on first use.
 */
#include "core/base/internal/strerror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <array>

namespace core {
namespace base_internal {
namespace {

constexpr size_t kScratchBytes = 100;

std::string StrErrorInternal(int errnum) {
  char scratch[kScratchBytes];
  scratch[0] = '\0';
  // The GNU form may return a static text instead of filling the scratch buffer.
  const char* text = strerror_r(errnum, scratch, sizeof(scratch));
  if (text == nullptr || *text == '\0') {
    snprintf(scratch, sizeof(scratch), "Unknown error %d", errnum);
    text = scratch;
  }
  return text;
}

const std::array<std::string, kStrErrorTableSize>& StrErrorTable() {
  // Never freed, so the strings remain valid for callers that run during static destruction.
  static const auto* table = [] {
    auto* t = new std::array<std::string, kStrErrorTableSize>;
    for (int i = 0; i < kStrErrorTableSize; ++i) (*t)[i] = StrErrorInternal(i);
    return t;
  }();
  return *table;
}

}  // namespace

std::string StrError(int errnum) {
  const int saved_errno = errno;
  std::string result;
  // The unsigned cast also sends negative numbers to the else branch: -1 becomes 4294967295, far
  // above 135.
  if (static_cast<unsigned>(errnum) < static_cast<unsigned>(kStrErrorTableSize)) {
    result = StrErrorTable()[errnum];
  } else {
    result = StrErrorInternal(errnum);
  }
  // Restored last, since the lookups and allocations above may change errno.
  errno = saved_errno;
  return result;
}

}  // namespace base_internal
}  // namespace core
