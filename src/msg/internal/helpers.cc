/*
 * Measures the heap use of strings and Cords, copies a message to the heap and escapes outside
 * text for logs; the functions are independent and share no state.
 */
#include "msg/internal/helpers.h"

#include "core/strings/cord.h"
#include "msg/internal/string_layout.h"
#include "msg/message_lite.h"

namespace msg {
namespace internal {

size_t StringSpaceUsedExcludingSelfLong(const std::string& s) {
  return string_layout::IsInline(s) ? 0 : s.capacity();
}

size_t CordSpaceUsedExcludingSelfLong(const core::Cord& cord) {
  return cord.size() > core::cord_internal::InlineData::kMaxInline ? cord.size() : 0;
}

MessageLite* DuplicateIfNonNullInternal(const MessageLite* message) {
  if (message == nullptr) return nullptr;
  MessageLite* copy = message->New(nullptr);
  copy->CheckTypeAndMergeFrom(*message);
  return copy;
}

std::string LoggedText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that byte 0xC3 compares as 195 and is copied unchanged instead of passing for a
    // negative control character; a newline becomes \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace internal
}  // namespace msg
