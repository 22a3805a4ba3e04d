/*
 * Encodes one code point as UTF-8: ascending thresholds pick the length, then the value is cut
 * into six-bit groups, the highest going into the lead byte.
 */
#include "core/strings/internal/utf8.h"

namespace core {
namespace strings_internal {

size_t EncodeUTF8Char(char* buffer, char32_t code_point) {
  constexpr unsigned char kContinuation = 0x80;
  constexpr unsigned char kPayloadMask = 0x3F;
  if (code_point < 0x80) {
    buffer[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    buffer[0] = static_cast<char>(0xC0 | (code_point >> 6));
    buffer[1] = static_cast<char>(kContinuation | (code_point & kPayloadMask));
    return 2;
  }
  // The lead byte keeps the top four bits: 0x800 gives 0xE0, 0xA0, 0x80.
  if (code_point <= 0xFFFF) {
    buffer[0] = static_cast<char>(0xE0 | (code_point >> 12));
    buffer[1] = static_cast<char>(kContinuation | ((code_point >> 6) & kPayloadMask));
    buffer[2] = static_cast<char>(kContinuation | (code_point & kPayloadMask));
    return 3;
  }
  // The lead byte is not masked, so it relies on the caller's upper limit; 0x10FFFF >> 18 is 4,
  // giving 0xF4.
  buffer[0] = static_cast<char>(0xF0 | (code_point >> 18));
  buffer[1] = static_cast<char>(kContinuation | ((code_point >> 12) & kPayloadMask));
  buffer[2] = static_cast<char>(kContinuation | ((code_point >> 6) & kPayloadMask));
  buffer[3] = static_cast<char>(kContinuation | (code_point & kPayloadMask));
  return 4;
}

}  // namespace strings_internal
}  // namespace core
