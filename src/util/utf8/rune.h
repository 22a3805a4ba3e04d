// Decoding and encoding of single UTF-8 characters ("runes").
//
// A rune is a Unicode code point in a signed 32-bit integer. Decoding never fails: bytes that do
// not form a character decode to Runeerror (U+FFFD) and consume one byte. The functions are pure,
// allocate nothing and may be called from any thread, including signal handlers.
#ifndef UTIL_UTF8_RUNE_H_
#define UTIL_UTF8_RUNE_H_

#include <cstdint>

typedef int32_t Rune;

enum {
  UTFmax = 4,           // the most bytes one rune takes
  Runeself = 0x80,      // runes below this are their own single byte
  Runeerror = 0xFFFD,   // what bad input decodes to
  Runemax = 0x10FFFF,   // the largest rune
};

extern "C" {

// Decodes the character at s into *r and returns its length (1 to 4). Overlong forms, values above
// Runemax and malformed sequences give Runeerror with length 1; surrogates decode as themselves.
// Reads up to 4 bytes: the caller makes sure they exist, for instance with fullrune.
int chartorune(Rune* r, const char* s);

// Encodes *r at s and returns the number of bytes written (1 to 4). A negative rune or one above
// Runemax is written as Runeerror; surrogates are encoded as they are.
int runetochar(char* s, const Rune* r);

// 1 when the first n bytes of s hold the whole character that its lead byte announces, else 0
// (always 0 for n <= 0). Looks at the first byte only.
int fullrune(const char* s, int n);

}  // extern "C"

#endif  // UTIL_UTF8_RUNE_H_
