// Fuzz target: the text of a captured string, from the JVM's modified UTF-8 to the standard UTF-8
// a snapshot shows (jni_utils.h's conversions and ValueFormatter's cut, the parts of the string
// formatting that need no JVM).
//
// Input: byte 0 is a limit (0 to 255 UTF-16 units) and byte 1 says whether to quote; the rest is
// read twice. As bytes: ModifiedUtf8ToUtf8 and AppendModifiedUtf8AsUtf8 must follow the header's
// rules, checked against a reader of the table of well-formed sequences (C0 80 is U+0000, an
// encoded high and low surrogate one supplementary character, a lone surrogate or a byte that
// starts nothing U+FFFD, valid UTF-8 unchanged); the result is valid UTF-8 and a second pass
// leaves it as it is. Utf8ToModifiedUtf8 must follow its own rules and give text without zero
// bytes or four-byte sequences that converts back to valid input unchanged. As UTF-16 units (two
// bytes each: a class of character and its bits, so that pairs, lone halves and U+0000 are
// common): the string is cut at the limit, one unit earlier between the halves of a pair,
// encoded as the JVM encodes a string region, and converted with the "\u0000" escape and the
// quotes and suffix of value_formatter.h; the text must be the standard UTF-8 of the units kept,
// written here directly from the UTF-16.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "testing/utf8_writer.h"
#include "zuraradi/zuvo/debuglets/java/byte_array_text.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/value_formatter.h"

namespace {

constexpr char kModifiedFuzzReplacement[] = "\xEF\xBF\xBD";
constexpr char kModifiedFuzzNulEscape[] = "\\u0000";
constexpr size_t kModifiedFuzzHeaderBytes = 2;

std::string Shown(std::string_view bytes) { return "\"" + core::CHexEscape(bytes) + "\""; }

uint8_t ByteAt(std::string_view bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }

bool InRange(std::string_view bytes, size_t at, uint8_t low, uint8_t high) {
  return at < bytes.size() && ByteAt(bytes, at) >= low && ByteAt(bytes, at) <= high;
}

// The length of the well-formed UTF-8 character at `at` (table of well-formed byte sequences),
// or 0.
size_t WellFormedLength(std::string_view bytes, size_t at) {
  struct Row {
    uint8_t lead_low, lead_high, second_low, second_high;
    size_t length;
  };
  static constexpr Row kRows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  for (const Row& row : kRows) {
    if (!InRange(bytes, at, row.lead_low, row.lead_high)) continue;
    if (row.length == 1) return 1;
    if (!InRange(bytes, at + 1, row.second_low, row.second_high)) return 0;
    for (size_t k = 2; k < row.length; ++k) {
      if (!InRange(bytes, at + k, 0x80, 0xBF)) return 0;
    }
    return row.length;
  }
  return 0;
}

// Whether an encoded surrogate (ED A0..AF xx for a high one, ED B0..BF xx for a low one) is at
// `at`.
bool EncodedSurrogateAt(std::string_view bytes, size_t at, bool high) {
  return InRange(bytes, at, 0xED, 0xED) &&
         InRange(bytes, at + 1, high ? 0xA0 : 0xB0, high ? 0xAF : 0xBF) &&
         InRange(bytes, at + 2, 0x80, 0xBF);
}

uint32_t EncodedSurrogateValue(std::string_view bytes, size_t at) {
  return 0xD000u | ((ByteAt(bytes, at + 1) & 0x3Fu) << 6) | (ByteAt(bytes, at + 2) & 0x3Fu);
}

// AppendModifiedUtf8AsUtf8 as the header states it.
std::string ReferenceModifiedToUtf8(std::string_view bytes, std::string_view nul_text) {
  std::string out;
  size_t at = 0;
  while (at < bytes.size()) {
    if (ByteAt(bytes, at) == 0xC0 && InRange(bytes, at + 1, 0x80, 0x80)) {
      out.append(nul_text);
      at += 2;
    } else if (EncodedSurrogateAt(bytes, at, true) && EncodedSurrogateAt(bytes, at + 3, false)) {
      const uint32_t high = EncodedSurrogateValue(bytes, at);
      const uint32_t low = EncodedSurrogateValue(bytes, at + 3);
      testing::AppendUtf8(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00), &out);
      at += 6;
    } else if (const size_t length = WellFormedLength(bytes, at); length > 0) {
      out.append(bytes.substr(at, length));
      at += length;
    } else if (EncodedSurrogateAt(bytes, at, true) || EncodedSurrogateAt(bytes, at, false)) {
      out.append(kModifiedFuzzReplacement);
      at += 3;
    } else {
      out.append(kModifiedFuzzReplacement);
      at += 1;
    }
  }
  return out;
}

// Utf8ToModifiedUtf8 as the header states it.
std::string ReferenceUtf8ToModified(std::string_view bytes) {
  std::string out;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t length = WellFormedLength(bytes, at);
    if (ByteAt(bytes, at) == 0) {
      out.append("\xC0\x80");
      at += 1;
    } else if (ByteAt(bytes, at) == 0xC0 && InRange(bytes, at + 1, 0x80, 0x80)) {
      out.append("\xC0\x80");
      at += 2;
    } else if (EncodedSurrogateAt(bytes, at, true) || EncodedSurrogateAt(bytes, at, false)) {
      out.append(bytes.substr(at, 3));
      at += 3;
    } else if (length == 4) {
      const uint32_t cp = ((ByteAt(bytes, at) & 0x07u) << 18) |
                          ((ByteAt(bytes, at + 1) & 0x3Fu) << 12) |
                          ((ByteAt(bytes, at + 2) & 0x3Fu) << 6) | (ByteAt(bytes, at + 3) & 0x3Fu);
      testing::AppendUtf8(0xD800 + ((cp - 0x10000) >> 10), &out);
      testing::AppendUtf8(0xDC00 + ((cp - 0x10000) & 0x3FF), &out);
      at += 4;
    } else if (length > 0) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      out.append(kModifiedFuzzReplacement);
      at += 1;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  return zuraradi::zuvo::ValidateUtf8(reinterpret_cast<const uint8_t*>(text.data()),
                                      text.size()) == text.size();
}

void CheckBytes(std::string_view bytes) {
  const std::string utf8 = zuraradi::zuvo::ModifiedUtf8ToUtf8(bytes);
  const std::string expected = ReferenceModifiedToUtf8(bytes, std::string_view("\0", 1));
  CHECK(utf8 == expected) << Shown(bytes) << " gives " << Shown(utf8) << ", expected "
                          << Shown(expected);
  CHECK(IsValidUtf8(utf8)) << Shown(bytes) << " gives " << Shown(utf8);
  CHECK(zuraradi::zuvo::ModifiedUtf8ToUtf8(utf8) == utf8) << Shown(bytes);
  if (IsValidUtf8(bytes)) CHECK(utf8 == bytes) << Shown(bytes);

  // Appended after what `out` holds, with the escape.
  std::string escaped = "kept";
  zuraradi::zuvo::AppendModifiedUtf8AsUtf8(bytes, kModifiedFuzzNulEscape, &escaped);
  CHECK(escaped == "kept" + ReferenceModifiedToUtf8(bytes, kModifiedFuzzNulEscape))
      << Shown(bytes) << " gives " << Shown(escaped);

  const std::string modified = zuraradi::zuvo::Utf8ToModifiedUtf8(bytes);
  const std::string expected_modified = ReferenceUtf8ToModified(bytes);
  CHECK(modified == expected_modified) << Shown(bytes) << " gives " << Shown(modified)
                                       << ", expected " << Shown(expected_modified);
  for (const char c : modified) {
    CHECK(c != '\0' && (static_cast<uint8_t>(c) & 0xF8) != 0xF0) << Shown(bytes);
  }
  // Standard text comes back, its zero bytes included.
  if (IsValidUtf8(bytes)) {
    CHECK(zuraradi::zuvo::ModifiedUtf8ToUtf8(modified) == bytes)
        << Shown(bytes) << " goes to " << Shown(modified);
  }
}

// UTF-16 units from pairs of bytes: the first byte's low three bits choose ASCII, U+0000, a two-
// or three-byte character, a high or a low surrogate; the other bits and the second byte fill in
// the value.
std::u16string ReadUnits(std::string_view bytes) {
  std::u16string units;
  for (size_t at = 0; at + 1 < bytes.size(); at += 2) {
    const uint32_t bits = (uint32_t{ByteAt(bytes, at)} >> 3) << 8 | ByteAt(bytes, at + 1);
    uint32_t unit = 0;
    switch (ByteAt(bytes, at) & 7) {
      case 0:
      case 1:
        unit = 1 + bits % 0x7F;
        break;
      case 2:
        unit = 0;
        break;
      case 3:
        unit = 0x80 + bits % 0x780;
        break;
      case 4:
        unit = 0x800 + bits % 0xF800;
        break;
      case 5:
      case 6:
        unit = 0xD800 + bits % 0x400;
        break;
      default:
        unit = 0xDC00 + bits % 0x400;
        break;
    }
    units.push_back(static_cast<char16_t>(unit));
  }
  return units;
}

bool IsHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The modified UTF-8 the JVM writes for a region of a string: each unit on its own, U+0000 as
// C0 80.
std::string JvmRegionBytes(std::u16string_view units) {
  std::string out;
  for (const char16_t unit : units) {
    if (unit == 0) {
      out.append("\xC0\x80");
    } else {
      testing::AppendUtf8(unit, &out);
    }
  }
  return out;
}

// The standard UTF-8 of `units`, read as UTF-16, with U+0000 escaped.
std::string ReferenceShown(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit == 0) {
      out.append(kModifiedFuzzNulEscape);
    } else if (IsHigh(unit) && i + 1 < units.size() && IsLow(units[i + 1])) {
      testing::AppendUtf8(0x10000 + ((uint32_t{unit} - 0xD800) << 10) + (uint32_t{units[i + 1]} - 0xDC00),
                 &out);
      ++i;
    } else if (IsHigh(unit) || IsLow(unit)) {
      out.append(kModifiedFuzzReplacement);
    } else {
      testing::AppendUtf8(unit, &out);
    }
  }
  return out;
}

std::string ShownUnits(std::u16string_view units) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char16_t unit : units) {
    if (!text.empty()) text += ' ';
    for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(unit >> shift) & 0xF];
  }
  return text;
}

void CheckString(int32_t limit, bool quote, std::string_view bytes) {
  const std::u16string units = ReadUnits(bytes);
  const auto length = static_cast<int32_t>(units.size());
  const bool cut = limit < length;

  // The formatter's steps: the cut, the region's bytes from the JVM, the conversion.
  jsize copied = std::min(length, limit);
  if (cut && copied > 0) {
    copied = zuraradi::zuvo::ValueFormatter::CutBeforeSurrogatePair(
        copied, units[static_cast<size_t>(copied) - 1], units[static_cast<size_t>(copied)]);
  }
  std::string text = quote ? "\"" : "";
  zuraradi::zuvo::AppendModifiedUtf8AsUtf8(
      JvmRegionBytes(std::u16string_view(units).substr(0, static_cast<size_t>(copied))),
      kModifiedFuzzNulEscape, &text);
  text += cut ? (quote ? zuraradi::zuvo::kTruncatedStringSuffix
                       : zuraradi::zuvo::kTruncatedStringSuffixNoQuotes)
              : (quote ? zuraradi::zuvo::kNormalStringSuffix
                       : zuraradi::zuvo::kNormalStringSuffixNoQuotes);

  // The units kept: at most `limit`, and no half of a pair that the limit cuts.
  size_t kept = static_cast<size_t>(std::min(length, limit));
  if (cut && kept > 0 && IsHigh(units[kept - 1]) && IsLow(units[kept])) --kept;
  const std::string expected = (quote ? "\"" : "") +
                               ReferenceShown(std::u16string_view(units).substr(0, kept)) +
                               (cut ? (quote ? " ...\"" : " ...") : (quote ? "\"" : ""));
  CHECK(text == expected) << "units " << ShownUnits(units) << " at limit " << limit
                          << (quote ? " quoted" : "") << " show " << Shown(text)
                          << ", expected " << Shown(expected);
  CHECK(IsValidUtf8(text)) << "units " << ShownUnits(units);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kModifiedFuzzHeaderBytes) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + kModifiedFuzzHeaderBytes,
                              size - kModifiedFuzzHeaderBytes);
  CheckBytes(body);
  CheckString(data[0], (data[1] & 1) != 0, body);
  return 0;
}
