// The characters that tag keys and values may hold, and their repair.
//
// Keys: "A"-"Z", "a"-"z", "0"-"9", "*", "+" and "_" (65 byte values). Values: the printable ASCII
// bytes 0x20 to 0x7E, space included. Repair maps every other byte to "_" and keeps legal bytes.
// The repair maps are filled once, on the first repair, and read-only after; every function here
// is thread-safe and allocation-free.
#ifndef STATS_NORVIK_UTIL_TAG_CHARACTERS_H_
#define STATS_NORVIK_UTIL_TAG_CHARACTERS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stats_norvik {
namespace util {

namespace tag_characters_internal {

constexpr bool IsLegalKeyByte(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '*' || c == '+' || c == '_';
}

constexpr std::array<uint8_t, 256> MakeKeyTable() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = IsLegalKeyByte(c) ? 1 : 0;
  return table;
}

}  // namespace tag_characters_internal

// 1 for the byte values legal in keys, 0 for the other 191.
inline constexpr std::array<uint8_t, 256> tag_key_is_legal_table =
    tag_characters_internal::MakeKeyTable();

// Whether every byte of `key` is legal in a key (true for an empty key).
bool TagKeyIsLegal(std::string_view key);

// Whether every byte of `value` lies in 0x20 to 0x7E (true for an empty value).
bool TagValueIsLegal(std::string_view value);

// Fills the key and value repair maps; idempotent, done once.
void FillLegalTagCharacters();

// Repairs the key's `length` bytes at `buffer` in place.
void MakeTagKeyLegal(char* buffer, size_t length);

// Writes the repaired form of `length` bytes from `source` to `destination` (which may equal
// `source`) and returns the pointer behind the last byte written.
char* MakeTagValueLegal(const char* source, char* destination, size_t length);

}  // namespace util
}  // namespace stats_norvik

#endif  // STATS_NORVIK_UTIL_TAG_CHARACTERS_H_
