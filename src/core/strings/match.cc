/*
 * Compares texts ignoring case and finds their longest common prefix or suffix. The
 * case-insensitive prefix and suffix tests cut a slice of equal length and pass it to
 * EqualsIgnoreCase. The prefix search compares eight bytes at a time, or two when the shorter text
 * has fewer than eight, while the suffix search steps bytewise from the ends.
 */
#include "core/strings/match.h"

#include <cstdint>
#include <cstring>

#include "core/strings/internal/memutil.h"

namespace core {

bool EqualsIgnoreCase(string_view a, string_view b) {
  return a.size() == b.size() && strings_internal::memcasecmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsWithIgnoreCase(string_view text, string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreCase(string_view text, string_view suffix) {
  // The size test comes first because the subtraction below would wrap around for a longer suffix.
  return text.size() >= suffix.size() &&
         EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

namespace {

// Copying through memcpy permits loads at any alignment.
uint64_t Load64(const char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

uint16_t Load16(const char* p) {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Index of the first differing byte of two little-endian words that differ.
size_t FirstDifferentByte(uint64_t x, uint64_t y) {
  // The lowest set bit of the XOR lies in the first differing byte: bit 17 gives index 2. Equal
  // words would make the count undefined.
  return static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
}

}  // namespace

string_view FindLongestCommonPrefix(string_view a, string_view b) {
  const size_t limit = a.size() < b.size() ? a.size() : b.size();
  const char* pa = a.data();
  const char* pb = b.data();
  constexpr size_t kWord = sizeof(uint64_t);
  if (limit >= kWord) {
    size_t i = 0;
    for (; i + kWord <= limit; i += kWord) {
      const uint64_t x = Load64(pa + i);
      const uint64_t y = Load64(pb + i);
      if (x != y) return a.substr(0, i + FirstDifferentByte(x, y));
    }
    if (i == limit) return a.substr(0, limit);
    // One overlapping compare covers the last partial word.
    const size_t last = limit - kWord;
    // Bytes before i already matched, so rereading some cannot yield a false difference. With
    // limit 13, i is 8 and this load covers bytes 5 to 12.
    const uint64_t x = Load64(pa + last);
    const uint64_t y = Load64(pb + last);
    if (x != y) return a.substr(0, last + FirstDifferentByte(x, y));
    return a.substr(0, limit);
  }
  size_t i = 0;
  for (; i + 2 <= limit; i += 2) {
    if (Load16(pa + i) != Load16(pb + i)) {
      // The pair differs, so if its first byte matches, the second is the mismatch and one more
      // byte belongs to the prefix.
      return a.substr(0, pa[i] == pb[i] ? i + 1 : i);
    }
  }
  if (i < limit && pa[i] == pb[i]) ++i;
  return a.substr(0, i);
}

string_view FindLongestCommonSuffix(string_view a, string_view b) {
  const size_t limit = a.size() < b.size() ? a.size() : b.size();
  size_t n = 0;
  while (n < limit && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return a.substr(a.size() - n);
}

}  // namespace core
