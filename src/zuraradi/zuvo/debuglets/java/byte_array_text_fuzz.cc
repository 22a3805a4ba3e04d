// Fuzz target: the text views of a captured byte[] (byte_array_text.h).
//
// Input: the bytes of the array, as they are. Base64Encode must give standard padded Base64 that
// a strict decoder written here (alphabet, padding and unused bits checked) turns back into the
// same bytes. ValidateUtf8 must give the longest prefix of whole well-formed characters, checked
// against a decoder that reads the table of well-formed byte sequences (lead byte ranges and the
// narrowed second byte after E0, ED, F0 and F4). AppendByteArrayTexts must append to what the list
// held "$utf8" with the quoted prefix exactly when the prefix is not empty and at most two bytes
// are left out, then "$base64", and nothing for an empty array.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "zuraradi/zuvo/debuglets/java/byte_array_text.h"

namespace {

constexpr size_t kByteTextFuzzGroupBytes = 3;
constexpr size_t kByteTextFuzzGroupChars = 4;
constexpr uint32_t kByteTextFuzzMaxTrailingBytes = 2;

std::string Shown(std::string_view bytes) { return "\"" + core::CHexEscape(bytes) + "\""; }

// The value of a Base64 character, or -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding of padded Base64: whole groups of four, "=" only at the end of the last group
// (one or two), and the bits that padding leaves unused all zero. False for anything else.
bool StrictBase64Decode(std::string_view text, std::string* out) {
  out->clear();
  if (text.size() % kByteTextFuzzGroupChars != 0) return false;
  for (size_t g = 0; g < text.size(); g += kByteTextFuzzGroupChars) {
    const bool last = g + kByteTextFuzzGroupChars == text.size();
    size_t padding = 0;
    if (last && text[g + 3] == '=') padding = text[g + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t k = 0; k < kByteTextFuzzGroupChars; ++k) {
      const char c = text[g + k];
      if (k >= kByteTextFuzzGroupChars - padding) {
        if (c != '=') return false;
        group <<= 6;
        continue;
      }
      const int value = Base64Value(c);
      if (value < 0) return false;
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    const size_t bytes = kByteTextFuzzGroupBytes - padding;
    // The bits of the last character beyond the decoded bytes must be zero.
    if (padding > 0 && (group & ((1u << (8 * padding)) - 1)) != 0) return false;
    for (size_t k = 0; k < bytes; ++k) {
      out->push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xFF));
    }
  }
  return true;
}

// The length of the well-formed character at `bytes[at]`, or 0 when none starts there (or it is
// cut by the end), from the table of well-formed UTF-8 byte sequences.
size_t WellFormedLength(std::string_view bytes, size_t at) {
  struct Row {
    uint8_t lead_low, lead_high;
    uint8_t second_low, second_high;  // the second byte's range; the rest are 80..BF
    size_t length;
  };
  static constexpr Row kRows[] = {
      {0x00, 0x7F, 0, 0, 1},          {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3},    {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4},    {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto byte_at = [&](size_t k) { return static_cast<uint8_t>(bytes[at + k]); };
  for (const Row& row : kRows) {
    if (byte_at(0) < row.lead_low || byte_at(0) > row.lead_high) continue;
    if (at + row.length > bytes.size()) return 0;
    if (row.length == 1) return 1;
    if (byte_at(1) < row.second_low || byte_at(1) > row.second_high) return 0;
    for (size_t k = 2; k < row.length; ++k) {
      if (byte_at(k) < 0x80 || byte_at(k) > 0xBF) return 0;
    }
    return row.length;
  }
  return 0;
}

size_t ReferenceValidPrefix(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t length = WellFormedLength(bytes, at);
    if (length == 0) break;
    at += length;
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string base64 = zuraradi::zuvo::Base64Encode(data, size);
  CHECK_EQ(base64.size(), (size + 2) / 3 * 4) << Shown(input);
  std::string decoded;
  CHECK(StrictBase64Decode(base64, &decoded)) << Shown(input) << " gives " << base64;
  CHECK(decoded == input) << Shown(input) << " gives " << base64 << ", which decodes to "
                          << Shown(decoded);

  const uint32_t valid = zuraradi::zuvo::ValidateUtf8(data, size);
  const size_t expected_valid = ReferenceValidPrefix(input);
  CHECK_EQ(valid, expected_valid) << Shown(input);

  // Appended after what the list holds already.
  std::vector<std::unique_ptr<zuraradi::zuvo::VariableModel>> out;
  out.push_back(std::make_unique<zuraradi::zuvo::VariableModel>());
  out.back()->name = "kept";
  zuraradi::zuvo::AppendByteArrayTexts(std::vector<uint8_t>(data, data + size), &out);
  CHECK(out[0] != nullptr && out[0]->name == "kept");
  const bool shows_utf8 = valid > 0 && size - valid <= kByteTextFuzzMaxTrailingBytes;
  const size_t expected_count = size == 0 ? 1 : shows_utf8 ? 3 : 2;
  CHECK_EQ(out.size(), expected_count) << Shown(input);
  if (size == 0) return 0;
  if (shows_utf8) {
    const zuraradi::zuvo::VariableModel& utf8 = *out[1];
    CHECK_EQ(utf8.name, "$utf8");
    CHECK_EQ(utf8.type, "String");
    CHECK(utf8.value.has_value) << Shown(input);
    CHECK(utf8.value.value == "\"" + std::string(input.substr(0, valid)) + "\"")
        << Shown(input) << " shows " << Shown(utf8.value.value);
  }
  const zuraradi::zuvo::VariableModel& shown_base64 = *out.back();
  CHECK_EQ(shown_base64.name, "$base64");
  CHECK_EQ(shown_base64.type, "String");
  CHECK(shown_base64.value.has_value);
  CHECK_EQ(shown_base64.value.value, base64);
  return 0;
}
