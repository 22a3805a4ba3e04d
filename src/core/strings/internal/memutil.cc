/*
 * Walks both ranges in step and stops at the first pair of bytes that still differ after
 * lowercasing.
 */
#include "core/strings/internal/memutil.h"

#include "core/strings/ascii.h"

namespace core {
namespace strings_internal {

int memcasecmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The casts keep bytes from 0x80 up positive, so they sort after ASCII.
    const int ca = static_cast<unsigned char>(ascii_tolower(static_cast<unsigned char>(a[i])));
    const int cb = static_cast<unsigned char>(ascii_tolower(static_cast<unsigned char>(b[i])));
    if (ca != cb) return ca - cb;
  }
  return 0;
}

}  // namespace strings_internal
}  // namespace core
