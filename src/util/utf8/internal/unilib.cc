/*
 * Judges and repairs UTF-8 with the utf8_range scanners. Cord text goes chunk by chunk through
 * ChunkedValidator, which holds back the unfinished tail of one chunk and joins it to the head of
 * the next. Finish() comes last, since a tail still held at that point means the text was cut off.
 */
#include "util/utf8/internal/unilib.h"

#include <cstring>

#include "core/log/check.h"
#include "core/strings/cord.h"
#include "util/utf8/utf8_range.h"

namespace UniLib {

bool IsStructurallyValid(const char* text, int length) {
  return utf8_range::IsStructurallyValid(std::string_view(text, length));
}

bool IsStructurallyValid(const core::Cord& text) {
  utf8_internal::ChunkedValidator validator;
  for (std::string_view chunk : text.Chunks()) {
    if (!validator.Add(chunk)) return false;
  }
  return validator.Finish();
}

int CoerceToStructurallyValid(const char* src, int src_bytes, char replace_char, char* dst,
                              int dst_bytes) {
  CHECK(dst_bytes >= src_bytes);
  // One printable ASCII byte per bad byte keeps the length unchanged and the result well-formed.
  CHECK(replace_char >= 0x20 && replace_char <= 0x7E);
  if (src != dst) std::memmove(dst, src, src_bytes);
  size_t pos = 0;
  const size_t size = static_cast<size_t>(src_bytes);
  for (;;) {
    pos += utf8_range::SpanStructurallyValid(std::string_view(dst + pos, size - pos));
    if (pos >= size) break;
    // The scan resumes one byte on, so the cut character E2 82 becomes two replacements.
    dst[pos++] = replace_char;
  }
  return src_bytes;
}

}  // namespace UniLib

namespace utf8_internal {

namespace {
constexpr size_t kMaxCharacterSize = 4;
}  // namespace

bool ChunkedValidator::Add(std::string_view chunk) {
  if (!valid_) return false;
  if (carry_size_ > 0) {
    const size_t wanted = kMaxCharacterSize - carry_size_;
    if (chunk.size() < wanted) {
      // Not enough to finish even the longest character: keep collecting.
      std::memcpy(carry_ + carry_size_, chunk.data(), chunk.size());
      carry_size_ += chunk.size();
      // A shorter character may be complete by now: C3 joined by A9 gives span 2 and empties the
      // carry.
      const size_t span = utf8_range::SpanStructurallyValid(std::string_view(carry_, carry_size_));
      std::memmove(carry_, carry_ + span, carry_size_ - span);
      carry_size_ -= span;
      return true;
    }
    char joined[kMaxCharacterSize];
    std::memcpy(joined, carry_, carry_size_);
    std::memcpy(joined + carry_size_, chunk.data(), wanted);
    const size_t span = utf8_range::SpanStructurallyValid(std::string_view(joined, sizeof(joined)));
    // Four bytes would complete any character, so span 0 is an error. The carry holds no complete
    // character at its start, so a nonzero span ends past it and the subtraction below cannot
    // wrap: carry E2 82 plus AC C3 gives span 3, and one byte leaves the chunk.
    if (span == 0) {
      valid_ = false;
      return false;
    }
    // The carried bytes are consumed; resume inside the chunk after the completed character.
    chunk.remove_prefix(span - carry_size_);
    carry_size_ = 0;
  }
  const size_t span = utf8_range::SpanStructurallyValid(chunk);
  const size_t rest = chunk.size() - span;
  // A cut-off character has at most 3 bytes, so a longer rest holds a bad byte. A bad rest of 1 to
  // 3 bytes is carried and fails later, in a join or in Finish().
  if (rest > kMaxCharacterSize - 1) {
    valid_ = false;
    return false;
  }
  std::memcpy(carry_, chunk.data() + span, rest);
  carry_size_ = rest;
  return true;
}

}  // namespace utf8_internal
