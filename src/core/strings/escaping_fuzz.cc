// Fuzz target: C escaping, Base64 decoding and the strict integer parsers.
//
// Escaping then unescaping gives any bytes back. CUnescape and Base64Unescape agree with plain
// readers written here from what escaping.h promises, in and out of place. The 32-bit, unsigned
// and 128-bit integer parsers agree with a plain reader of the rules numbers.h states, the value
// stored on failure included (number_fuzz checks the signed 64-bit one against the C library).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/numeric/int128.h"
#include "core/strings/escaping.h"
#include "core/strings/numbers.h"
#include "core/strings/simple_atoi.h"
#include "testing/utf8_writer.h"

namespace {

constexpr std::string_view kSpaces = " \t\n\v\f\r";

bool IsSpace(char c) { return kSpaces.find(c) != std::string_view::npos; }

// The value of c as a digit of any base up to 36, or 36 for a byte that is none.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

bool IsHexDigit(char c) { return DigitValue(c) < 16; }

// ---- CUnescape -------------------------------------------------------------------------------

// The bytes the escapes of `in` stand for, or nothing when they are malformed.
std::optional<std::string> ReferenceUnescape(std::string_view in) {
  constexpr std::string_view kSimple = "abfnrtv\\?'\"";
  constexpr std::string_view kSimpleBytes = "\a\b\f\n\r\t\v\\?'\"";
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '\\') {
      out.push_back(in[i++]);
      continue;
    }
    if (++i == in.size()) return std::nullopt;
    const char c = in[i++];
    if (const size_t k = kSimple.find(c); k != std::string_view::npos) {
      out.push_back(kSimpleBytes[k]);
    } else if (c >= '0' && c <= '7') {
      unsigned value = static_cast<unsigned>(c - '0');
      for (int n = 1; n < 3 && i < in.size() && in[i] >= '0' && in[i] <= '7'; ++n) {
        value = value * 8 + static_cast<unsigned>(in[i++] - '0');
      }
      if (value > 0xFF) return std::nullopt;
      out.push_back(static_cast<char>(value));
    } else if (c == 'x' || c == 'X') {
      // All the hex digits that follow; leading zeros are free.
      const size_t first = i;
      while (i < in.size() && IsHexDigit(in[i])) ++i;
      if (i == first) return std::nullopt;
      size_t significant = first;
      while (significant < i && in[significant] == '0') ++significant;
      if (i - significant > 2) return std::nullopt;
      unsigned value = 0;
      for (size_t j = significant; j < i; ++j) value = value * 16 + DigitValue(in[j]);
      out.push_back(static_cast<char>(value));
    } else if (c == 'u' || c == 'U') {
      const size_t digits = c == 'u' ? 4 : 8;
      if (in.size() - i < digits) return std::nullopt;
      char32_t cp = 0;
      for (size_t j = 0; j < digits; ++j) {
        if (!IsHexDigit(in[i + j])) return std::nullopt;
        cp = cp * 16 + static_cast<char32_t>(DigitValue(in[i + j]));
        if (cp > 0x10FFFF) return std::nullopt;
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
      i += digits;
      testing::AppendUtf8(cp, &out);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void CheckEscapeRoundTrips(std::string_view bytes) {
  for (const std::string& escaped : {core::CEscape(bytes), core::CHexEscape(bytes)}) {
    for (const char c : escaped) CHECK(c >= 0x20 && c < 0x7f) << escaped;
    std::string back = "stale";
    std::string error;
    CHECK(core::CUnescape(escaped, &back, &error)) << escaped << ": " << error;
    CHECK(back == bytes) << escaped;
    CHECK(ReferenceUnescape(escaped) == back) << escaped;
  }
}

void CheckUnescape(std::string_view text) {
  const std::optional<std::string> expected = ReferenceUnescape(text);
  std::string out = "stale contents";
  std::string error = "untouched";
  const bool ok = core::CUnescape(text, &out, &error);
  CHECK(ok == expected.has_value()) << core::CEscape(text) << ": " << error;
  if (ok) {
    CHECK(out == *expected) << core::CEscape(text);
    CHECK(error == "untouched") << core::CEscape(text);
    CheckEscapeRoundTrips(out);
  } else {
    CHECK(!error.empty() && error != "untouched") << core::CEscape(text);
  }
  std::string quiet;
  CHECK(core::CUnescape(text, &quiet) == ok) << core::CEscape(text);

  // In place: over the whole destination, a view of its start and a view inside it.
  std::string whole(text);
  CHECK(core::CUnescape(whole, &whole) == ok) << core::CEscape(text);
  if (ok) CHECK(whole == *expected) << core::CEscape(text);
  std::string leading = std::string(text) + "\\x41";
  CHECK(core::CUnescape(std::string_view(leading).substr(0, text.size()), &leading) == ok)
      << core::CEscape(text);
  if (ok) CHECK(leading == *expected) << core::CEscape(text);
  std::string framed = "ab\\" + std::string(text) + "\\x41";
  const std::string_view inner = std::string_view(framed).substr(3, text.size());
  CHECK(core::CUnescape(inner, &framed) == ok) << core::CEscape(text);
  if (ok) CHECK(framed == *expected) << core::CEscape(text);
}

// ---- Base64 ----------------------------------------------------------------------------------

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 of `bytes`, its last group padded with `pad` (none when pad is 0).
std::string Base64Encode(std::string_view bytes, char pad) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(group >> shift) & 63]);
  }
  const size_t left = bytes.size() - i;
  if (left == 0) return out;
  uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
  if (left == 2) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
  out.push_back(kBase64Alphabet[group >> 18]);
  out.push_back(kBase64Alphabet[(group >> 12) & 63]);
  if (left == 2) out.push_back(kBase64Alphabet[(group >> 6) & 63]);
  if (pad != 0) out.append(3 - left, pad);
  return out;
}

// The bytes of Base64 text as escaping.h describes it, or nothing when it is malformed.
std::optional<std::string> ReferenceBase64Decode(std::string_view text) {
  std::string data;
  size_t pads = 0;
  for (const char c : text) {
    if (IsSpace(c)) continue;
    if (c == '=' || c == '.') {
      ++pads;
      continue;
    }
    if (pads != 0 || kBase64Alphabet.find(c) == std::string_view::npos) return std::nullopt;
    data.push_back(c);
  }
  const size_t tail = data.size() % 4;
  if (tail == 1) return std::nullopt;
  if (pads != 0 && pads != (4 - tail) % 4) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : data) {
    bits = (bits << 6) | static_cast<uint32_t>(kBase64Alphabet.find(c));
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  return out;
}

void CheckBase64(std::string_view bytes) {
  const std::string padded = Base64Encode(bytes, '=');
  std::string lines;  // 76 characters a line, the last one indented
  for (size_t i = 0; i < padded.size(); i += 76) lines += padded.substr(i, 76) + "\r\n";
  for (const std::string& text : {padded, Base64Encode(bytes, 0), Base64Encode(bytes, '.'),
                                  lines, " \t" + padded + "\n\v\f"}) {
    std::string back = "stale";
    CHECK(core::Base64Unescape(text, &back)) << text;
    CHECK(back == bytes) << text;
  }

  const std::optional<std::string> expected = ReferenceBase64Decode(bytes);
  std::string out = "stale";
  const bool ok = core::Base64Unescape(bytes, &out);
  CHECK(ok == expected.has_value()) << core::CEscape(bytes);
  CHECK(out == (ok ? *expected : std::string())) << core::CEscape(bytes);
}

// ---- Integer parsers -------------------------------------------------------------------------

// What a strict parser of T stores and returns for `text` in `base`, by the rules of numbers.h.
template <typename T>
struct Parsed {
  bool ok;
  T value;
};

template <typename T>
Parsed<T> ReferenceParse(std::string_view text, int base) {
  constexpr bool kSigned = static_cast<T>(-1) < static_cast<T>(0);
  const size_t first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {false, 0};
  text = text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || (negative && !kSigned)) return {false, 0};
  const bool hex_prefix = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (base == 0) {
    base = hex_prefix ? 16 : text[0] == '0' ? 8 : 10;
    // A leading '0' of an octal number is a digit of it.
  }
  if (base < 2 || base > 36) return {false, 0};
  if (base == 16 && hex_prefix) {
    text.remove_prefix(2);
    if (text.empty()) return {false, 0};
  }
  // The magnitude, within the bound of the sign's side.
  const T max = kSigned ? static_cast<T>((static_cast<T>(1) << (sizeof(T) * 8 - 2)) - 1) * 2 + 1
                        : static_cast<T>(~static_cast<T>(0));
  const core::uint128 bound = static_cast<core::uint128>(max) + (negative ? 1 : 0);
  core::uint128 magnitude = 0;
  const auto signed_value = [&](core::uint128 m) {
    return negative ? static_cast<T>(0 - m) : static_cast<T>(m);
  };
  for (const char c : text) {
    const int digit = DigitValue(c);
    if (digit >= base) return {false, signed_value(magnitude)};
    if (magnitude > (bound - static_cast<core::uint128>(digit)) / static_cast<core::uint128>(base)) {
      return {false, signed_value(bound)};
    }
    magnitude = magnitude * static_cast<core::uint128>(base) + static_cast<core::uint128>(digit);
  }
  return {true, signed_value(magnitude)};
}

template <typename T>
void CheckParser(bool (*parse)(core::string_view, T*, int), std::string_view text, int base) {
  const Parsed<T> expected = ReferenceParse<T>(text, base);
  T value = 17;
  const bool ok = parse(text, &value, base);
  CHECK(ok == expected.ok) << "base " << base << ": " << core::CEscape(text);
  CHECK(value == expected.value) << "base " << base << ": " << core::CEscape(text);
}

void CheckIntegers(std::string_view text, int extra_base) {
  namespace ni = core::numbers_internal;
  for (const int base : {0, 2, 8, 10, 16, 36, extra_base}) {
    CheckParser<int32_t>(ni::safe_strto32_base, text, base);
    CheckParser<uint32_t>(ni::safe_strtou32_base, text, base);
    CheckParser<uint64_t>(ni::safe_strtou64_base, text, base);
    CheckParser<core::int128>(ni::safe_strto128_base, text, base);
  }
  int32_t value = 17;
  const Parsed<int32_t> expected = ReferenceParse<int32_t>(text, 10);
  CHECK(core::SimpleAtoi(text, &value) == expected.ok) << core::CEscape(text);
  CHECK(value == expected.value) << core::CEscape(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckEscapeRoundTrips(bytes);
  CheckUnescape(bytes);
  CheckBase64(bytes);
  // A base out of range, from the first byte, beside the usual ones.
  CheckIntegers(bytes, size == 0 ? 1 : static_cast<int>(data[0]) - 2);
  return 0;
}
