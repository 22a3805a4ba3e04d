/*
 * Formats into a fixed stack buffer first and goes to the string's own storage only when the
 * result does not fit there. StringAppendF() just wraps its arguments for StringAppendV().
 */
#include "util/strings/stringprintf.h"

#include <cstdio>

namespace {
constexpr int kLocalBufferBytes = 1024;
}  // namespace

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  char local[kLocalBufferBytes];
  va_list copy;
  // Formatting consumes a va_list, and a long result needs a second pass, so each pass works on
  // its own copy.
  va_copy(copy, ap);
  const int needed = vsnprintf(local, sizeof(local), format, copy);
  va_end(copy);
  if (needed < 0) return;
  // The length excludes the terminating NUL: 1023 characters still fit, 1024 do not.
  if (needed < kLocalBufferBytes) {
    dst->append(local, static_cast<size_t>(needed));
    return;
  }
  // Too long for the local buffer: format a second time straight into the string's new tail.
  const size_t old_size = dst->size();
  dst->resize(old_size + static_cast<size_t>(needed) + 1);
  va_copy(copy, ap);
  const int written = vsnprintf(&(*dst)[old_size], static_cast<size_t>(needed) + 1, format, copy);
  va_end(copy);
  const size_t kept = (written >= 0 && written <= needed) ? static_cast<size_t>(written) : 0;
  dst->resize(old_size + kept);
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}
