/*
 * Turns raw bytes into display members holding text. AppendByteArrayTexts drives the work:
 * ValidateUtf8 measures the well-formed prefix, the length of the rest decides whether the quoted
 * text is added, and Base64Encode then supplies the complete bytes. ValidateUtf8 classifies lead
 * bytes by range alone and leaves the finer rules to a check of the assembled code point. No state
 * is kept between calls.
 */
#include "zuraradi/zuvo/debuglets/java/byte_array_text.h"

namespace zuraradi::zuvo {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// At most this many trailing bytes may fall outside the valid prefix for
// "$utf8" to be shown.
constexpr int64_t kMaxUtf8TrailingInvalidBytes = 2;

constexpr uint32_t kMaxUnicodeScalar = 0x10FFFF;
constexpr uint32_t kFirstSurrogate = 0xD800;
constexpr uint32_t kLastSurrogate = 0xDFFF;

bool IsUtf8ContinuationByte(uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }

// The length of the character a lead byte starts (0: not a lead byte) and the
// smallest code point that needs that length.
struct Utf8LeadByteShape {
  size_t length;
  uint32_t payload;
  uint32_t min_code_point;
};

// Accepts some lead bytes that no well-formed character has; ValidateUtf8 rejects them by value.
// C1 BF assembles to 0x7F, below the minimum 0x80, and F5 gives at least 0x140000, above the
// largest scalar.
Utf8LeadByteShape ShapeOfUtf8LeadByte(uint8_t byte) {
  if (byte < 0x80) return {1, byte, 0};
  if (byte >= 0xC0 && byte <= 0xDF) return {2, byte & 0x1Fu, 0x80};
  if (byte >= 0xE0 && byte <= 0xEF) return {3, byte & 0x0Fu, 0x800};
  if (byte >= 0xF0 && byte <= 0xF7) return {4, byte & 0x07u, 0x10000};
  return {0, 0, 0};
}

}  // namespace

std::string Base64Encode(const uint8_t* bytes, size_t length) {
  std::string text;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t group =
        (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += kBase64Alphabet[(group >> 18) & 0x3F];
    text += kBase64Alphabet[(group >> 12) & 0x3F];
    text += kBase64Alphabet[(group >> 6) & 0x3F];
    text += kBase64Alphabet[group & 0x3F];
  }
  const size_t remaining = length - i;
  if (remaining == 0) return text;
  // The missing low bytes count as zero bits: 'f' (0x66) gives 0x660000, whose first two six-bit
  // values 25 and 32 become "Zg", followed by "==".
  uint32_t group = uint32_t{bytes[i]} << 16;
  if (remaining == 2) group |= uint32_t{bytes[i + 1]} << 8;
  text += kBase64Alphabet[(group >> 18) & 0x3F];
  text += kBase64Alphabet[(group >> 12) & 0x3F];
  text += remaining == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
  text += '=';
  return text;
}

uint32_t ValidateUtf8(const uint8_t* bytes, size_t length) {
  size_t valid = 0;
  while (valid < length) {
    const Utf8LeadByteShape shape = ShapeOfUtf8LeadByte(bytes[valid]);
    // This bound check lets the loop below read the continuation bytes without testing the end
    // again.
    if (shape.length == 0 || valid + shape.length > length) break;
    uint32_t code_point = shape.payload;
    bool complete = true;
    for (size_t k = 1; k < shape.length; ++k) {
      const uint8_t byte = bytes[valid + k];
      if (!IsUtf8ContinuationByte(byte)) {
        complete = false;
        break;
      }
      code_point = (code_point << 6) | (byte & 0x3Fu);
    }
    // The minimum catches overlong forms: E0 9F BF assembles to 0x7FF, which is below 0x800.
    if (!complete || code_point < shape.min_code_point || code_point > kMaxUnicodeScalar ||
        (code_point >= kFirstSurrogate && code_point <= kLastSurrogate)) {
      break;
    }
    valid += shape.length;
  }
  return static_cast<uint32_t>(valid);
}

void AppendByteArrayTexts(const std::vector<uint8_t>& bytes,
                          std::vector<std::unique_ptr<VariableModel>>* out) {
  if (bytes.empty()) return;
  const uint32_t valid = ValidateUtf8(bytes.data(), bytes.size());
  // Signed arithmetic: with unsigned sizes, `valid > size - 3` wraps for one-
  // and two-byte arrays and would never show them as text.
  if (valid > 0 && static_cast<int64_t>(valid) + kMaxUtf8TrailingInvalidBytes + 1 >
                       static_cast<int64_t>(bytes.size())) {
    auto utf8 = std::make_unique<VariableModel>();
    utf8->name = "$utf8";
    utf8->type = "String";
    std::string text = "\"";
    // The explicit length keeps NUL bytes inside the prefix.
    text.append(reinterpret_cast<const char*>(bytes.data()), valid);
    text += '"';
    utf8->value = Nullable<std::string>(std::move(text));
    out->push_back(std::move(utf8));
  }
  auto base64 = std::make_unique<VariableModel>();
  base64->name = "$base64";
  base64->type = "String";
  base64->value = Nullable<std::string>(Base64Encode(bytes.data(), bytes.size()));
  out->push_back(std::move(base64));
}

}  // namespace zuraradi::zuvo
