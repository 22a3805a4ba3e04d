// UTF-8 validity of flat and chunked text, and coercion of text to validity.
//
// Everything here is pure and re-entrant; nothing allocates.
#ifndef UTIL_UTF8_INTERNAL_UNILIB_H_
#define UTIL_UTF8_INTERNAL_UNILIB_H_

#include <cstddef>
#include <string_view>

namespace core {
class Cord;
}  // namespace core

namespace UniLib {

// True when the `length` bytes at `text` are well-formed UTF-8.
bool IsStructurallyValid(const char* text, int length);

// True when the cord's bytes, taken across all of its chunks, are well-formed UTF-8.
bool IsStructurallyValid(const core::Cord& text);

// Copies src to dst (they may overlap or be the same) and replaces every byte that cannot start a
// well-formed character with `replace_char`. dst_bytes must be at least src_bytes and
// replace_char printable ASCII; anything else is a fatal error. Returns src_bytes.
int CoerceToStructurallyValid(const char* src, int src_bytes, char replace_char, char* dst,
                              int dst_bytes);

}  // namespace UniLib

namespace utf8_internal {

// Validates text that arrives in chunks (the pieces of a rope string), where a character may be
// split across chunk boundaries. Feed the chunks in order with Add, then ask Finish.
class ChunkedValidator {
 public:
  // False once the text seen so far cannot be the start of well-formed UTF-8; further chunks are
  // then ignored.
  bool Add(std::string_view chunk);
  // True when every chunk was well-formed and no character is left incomplete.
  bool Finish() const { return valid_ && carry_size_ == 0; }

 private:
  bool valid_ = true;
  // An incomplete character at the end of the chunks seen so far (at most 3 bytes).
  char carry_[4] = {};
  size_t carry_size_ = 0;
};

}  // namespace utf8_internal

#endif  // UTIL_UTF8_INTERNAL_UNILIB_H_
