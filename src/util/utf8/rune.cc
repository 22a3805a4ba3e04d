/*
 * Converts between UTF-8 bytes and code points by moving 6-bit groups in and out of continuation
 * bytes. The decoder picks a form from the lead byte, assembles the value, then rejects one that a
 * shorter form could hold; failed checks fall through to the single error exit at its end.
 */
#include "util/utf8/rune.h"

namespace {

constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuationTag = 0x80;

constexpr bool IsContinuation(unsigned char c) {
  return (c & kContinuationMask) == kContinuationTag;
}

constexpr Rune kMax1Byte = 0x7F;
constexpr Rune kMax2Byte = 0x7FF;
constexpr Rune kMax3Byte = 0xFFFF;

}  // namespace

extern "C" int chartorune(Rune* r, const char* str) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  const unsigned char c0 = s[0];
  if (c0 < Runeself) {
    *r = c0;
    return 1;
  }
  // From here on every form needs at least one continuation byte.
  if (c0 >= 0xC0 && IsContinuation(s[1])) {
    // Each further byte is read after the one before it proved to be a continuation, so a NUL
    // terminator stops the reads.
    const Rune c1 = s[1] & 0x3F;
    if (c0 < 0xE0) {
      const Rune rune = (static_cast<Rune>(c0 & 0x1F) << 6) | c1;
      // C0 80 assembles to 0, which one byte can hold, so it is overlong and falls through to the
      // error.
      if (rune > kMax1Byte) {
        *r = rune;
        return 2;
      }
    } else if (IsContinuation(s[2])) {
      const Rune c2 = s[2] & 0x3F;
      if (c0 < 0xF0) {
        // For E2 82 AC this is 0x2000 | 0x80 | 0x2C, which is 0x20AC.
        const Rune rune = (static_cast<Rune>(c0 & 0x0F) << 12) | (c1 << 6) | c2;
        if (rune > kMax2Byte) {
          *r = rune;
          return 3;
        }
      } else if (c0 < 0xF8 && IsContinuation(s[3])) {
        const Rune rune = (static_cast<Rune>(c0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) |
                          (s[3] & 0x3F);
        if (rune > kMax3Byte && rune <= Runemax) {
          *r = rune;
          return 4;
        }
      }
    }
  }
  *r = Runeerror;
  return 1;
}

extern "C" int runetochar(char* str, const Rune* rp) {
  Rune c = *rp;
  if (c >= 0 && c <= kMax1Byte) {
    str[0] = static_cast<char>(c);
    return 1;
  }
  if (c >= 0 && c <= kMax2Byte) {
    // 0xE9 becomes C3 A9: 0xE9 >> 6 is 3 and the low six bits are 0x29.
    str[0] = static_cast<char>(0xC0 | (c >> 6));
    str[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  // This must precede the three-byte test, because Runeerror is 0xFFFD and takes that form.
  if (c < 0 || c > Runemax) c = Runeerror;
  if (c <= kMax3Byte) {
    str[0] = static_cast<char>(0xE0 | (c >> 12));
    str[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    str[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  str[0] = static_cast<char>(0xF0 | (c >> 18));
  str[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  str[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  str[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

extern "C" int fullrune(const char* str, int n) {
  if (n <= 0) return 0;
  const unsigned char c = static_cast<unsigned char>(str[0]);
  if (c < 0x80) return 1;
  // Stray continuation bytes 80 to BF land here too, so they ask for a second byte although
  // chartorune consumes one.
  if (c < 0xE0) return n >= 2;
  if (c < 0xF0) return n >= 3;
  return n >= 4;
}
