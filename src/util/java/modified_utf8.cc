#include "util/java/modified_utf8.h"

#include <cstdint>

#include "core/strings/internal/utf8.h"

namespace util {
namespace java {

namespace {

bool IsUtf8Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

constexpr char kUtf8ReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD

// The code point of the well-formed sequence of `length` (2 to 4) bytes at `bytes`, or -1 when
// its continuation bytes are missing or it is overlong or out of range. Surrogates are returned
// as they are: the caller decides about them.
int32_t DecodeUtf8Sequence(std::string_view bytes, size_t length) {
  static constexpr uint32_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (bytes.size() < length) return -1;
  uint32_t cp = static_cast<unsigned char>(bytes[0]) & kLeadMask[length];
  for (size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(bytes[k]);
    if (!IsUtf8Continuation(byte)) return -1;
    cp = (cp << 6) | (byte & 0x3Fu);
  }
  if (cp < kSmallest[length] || cp > 0x10FFFF) return -1;
  return static_cast<int32_t>(cp);
}

// Appends code point `cp` (below 0x10000, surrogates allowed) as one to three bytes of modified
// UTF-8; U+0000 takes two bytes.
void AppendModifiedUtf8Unit(uint32_t cp, std::string* out) {
  if (cp != 0 && cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsHighSurrogate(int32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool IsLowSurrogate(int32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

}  // namespace

void AppendModifiedUtf8AsUtf8(std::string_view modified, std::string_view nul_text,
                              std::string* out) {
  size_t i = 0;
  while (i < modified.size()) {
    const auto lead = static_cast<unsigned char>(modified[i]);
    const std::string_view rest = modified.substr(i);
    if (lead < 0x80) {
      out->push_back(static_cast<char>(lead));
      i += 1;
      continue;
    }
    if (lead == 0xC0 && rest.size() >= 2 && static_cast<unsigned char>(rest[1]) == 0x80) {
      out->append(nul_text);
      i += 2;
      continue;
    }
    const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                          : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                         : 0;
    const int32_t cp = length == 0 ? -1 : DecodeUtf8Sequence(rest, length);
    if (cp < 0) {
      out->append(kUtf8ReplacementCharacter);
      i += 1;
      continue;
    }
    if (IsHighSurrogate(cp)) {
      const int32_t low = rest.size() >= 6 && static_cast<unsigned char>(rest[3]) == 0xED
                              ? DecodeUtf8Sequence(rest.substr(3), 3)
                              : -1;
      if (IsLowSurrogate(low)) {
        char encoded[core::strings_internal::kMaxEncodedUTF8Size];
        const char32_t joined = 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) +
                                (static_cast<char32_t>(low) - 0xDC00);
        out->append(encoded, core::strings_internal::EncodeUTF8Char(encoded, joined));
        i += 6;
        continue;
      }
    }
    if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
      out->append(kUtf8ReplacementCharacter);
    } else {
      out->append(rest.substr(0, length));
    }
    i += length;
  }
}

std::string ModifiedUtf8ToUtf8(std::string_view modified) {
  std::string out;
  out.reserve(modified.size());
  AppendModifiedUtf8AsUtf8(modified, std::string_view("\0", 1), &out);
  return out;
}
size_t JoinModifiedUtf8SurrogatePairs(char* text, size_t length) {
  auto byte = [text](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t read = 0;
  size_t written = 0;
  while (read < length) {
    // A high surrogate (ED A0-AF xx) followed by a low one (ED B0-BF xx).
    if (read + 6 <= length && byte(read) == 0xED && (byte(read + 1) & 0xF0) == 0xA0 &&
        IsUtf8Continuation(byte(read + 2)) && byte(read + 3) == 0xED &&
        (byte(read + 4) & 0xF0) == 0xB0 && IsUtf8Continuation(byte(read + 5))) {
      const uint32_t high = ((byte(read + 1) & 0x0Fu) << 6) | (byte(read + 2) & 0x3Fu);
      const uint32_t low = ((byte(read + 4) & 0x0Fu) << 6) | (byte(read + 5) & 0x3Fu);
      const uint32_t joined = 0x10000 + (high << 10) + low;
      // Six bytes read become four written, behind the read position.
      text[written++] = static_cast<char>(0xF0 | (joined >> 18));
      text[written++] = static_cast<char>(0x80 | ((joined >> 12) & 0x3F));
      text[written++] = static_cast<char>(0x80 | ((joined >> 6) & 0x3F));
      text[written++] = static_cast<char>(0x80 | (joined & 0x3F));
      read += 6;
    } else {
      text[written++] = text[read++];
    }
  }
  return written;
}

std::string Utf8ToModifiedUtf8(std::string_view text) {
  constexpr uint32_t kReplacementCharacter = 0xFFFD;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t left = text.size() - i;
    auto byte_at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (lead < 0x80) {
      AppendModifiedUtf8Unit(lead, &out);
      i += 1;
      continue;
    }
    // Two bytes: 0xC0 0x80 is modified UTF-8's zero; other overlong forms are invalid.
    if ((lead & 0xE0) == 0xC0 && left >= 2 && IsUtf8Continuation(byte_at(1)) &&
        (lead >= 0xC2 || (lead == 0xC0 && byte_at(1) == 0x80))) {
      AppendModifiedUtf8Unit(((lead & 0x1Fu) << 6) | (byte_at(1) & 0x3Fu), &out);
      i += 2;
      continue;
    }
    // Three bytes, surrogates included: Java strings may carry them, and modified UTF-8 writes
    // supplementary characters as two of them.
    if ((lead & 0xF0) == 0xE0 && left >= 3 && IsUtf8Continuation(byte_at(1)) &&
        IsUtf8Continuation(byte_at(2))) {
      const uint32_t cp = ((lead & 0x0Fu) << 12) | ((byte_at(1) & 0x3Fu) << 6) |
                          (byte_at(2) & 0x3Fu);
      if (cp >= 0x800) {
        AppendModifiedUtf8Unit(cp, &out);
        i += 3;
        continue;
      }
    }
    // Four bytes: a supplementary character, written as a surrogate pair.
    if ((lead & 0xF8) == 0xF0 && left >= 4 && IsUtf8Continuation(byte_at(1)) &&
        IsUtf8Continuation(byte_at(2)) && IsUtf8Continuation(byte_at(3))) {
      const uint32_t cp = ((lead & 0x07u) << 18) | ((byte_at(1) & 0x3Fu) << 12) |
                          ((byte_at(2) & 0x3Fu) << 6) | (byte_at(3) & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        const uint32_t offset = cp - 0x10000;
        AppendModifiedUtf8Unit(0xD800 | (offset >> 10), &out);
        AppendModifiedUtf8Unit(0xDC00 | (offset & 0x3FF), &out);
        i += 4;
        continue;
      }
    }
    AppendModifiedUtf8Unit(kReplacementCharacter, &out);
    i += 1;
  }
  return out;
}

}  // namespace java
}  // namespace util
