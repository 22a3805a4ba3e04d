/*
 * Compares bytes without an early exit, through volatile reads that the compiler may not drop.
 */
#include "util/security/credential_token.h"

#include <cstddef>

namespace credential_token {

// Zero when b, which must be at least as long as a, starts with a's bytes.
unsigned char DiffBytes(std::string_view a, std::string_view b) {
  const volatile unsigned char* pa = reinterpret_cast<const unsigned char*>(a.data());
  const volatile unsigned char* pb = reinterpret_cast<const unsigned char*>(b.data());
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= pa[i] ^ pb[i];
  return diff;
}

}  // namespace credential_token
