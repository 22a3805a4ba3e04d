// Fuzz target: the UTF-8 checks against a reference reading of the standard's table of
// well-formed byte sequences.
//
// The flat checks, the span, the chunked validator over chunks of every size the input picks, the
// cord form and the coercion all agree with the reference; the rune decoder decodes every
// well-formed character to the value the reference computes, and encodes it back to the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/strings/cord.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/rune.h"
#include "util/utf8/utf8_range.h"

namespace {

// The length of the well-formed character at the start of `s` and its value, or 0.
int ReferenceCharacter(std::string_view s, uint32_t* value) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    *value = b0;
    return 1;
  }
  int length;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < static_cast<size_t>(length)) return 0;
  uint32_t v = b0 & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  *value = v;
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t span = 0;
  std::string coerced;
  for (size_t i = 0; i < text.size();) {
    uint32_t value;
    const int length = ReferenceCharacter(text.substr(i), &value);
    if (length == 0) {
      coerced += '?';
      ++i;
      continue;
    }
    if (span == i) span += static_cast<size_t>(length);
    coerced.append(text.substr(i, static_cast<size_t>(length)));
    Rune rune;
    CHECK(chartorune(&rune, text.data() + i) == length) << "at " << i;
    CHECK(static_cast<uint32_t>(rune) == value) << "at " << i;
    char encoded[4];
    CHECK(runetochar(encoded, &rune) == length);
    CHECK(std::string_view(encoded, static_cast<size_t>(length)) ==
          text.substr(i, static_cast<size_t>(length)));
    i += static_cast<size_t>(length);
  }
  const bool valid = span == text.size();

  CHECK(utf8_range::IsStructurallyValid(text) == valid);
  CHECK(utf8_range::SpanStructurallyValid(text) == span)
      << utf8_range::SpanStructurallyValid(text) << " against " << span;
  CHECK(UniLib::IsStructurallyValid(text.data(), static_cast<int>(text.size())) == valid);

  std::string out(text.size(), '\0');
  UniLib::CoerceToStructurallyValid(text.data(), static_cast<int>(text.size()), '?', out.data(),
                                    static_cast<int>(out.size()));
  CHECK(out == coerced);

  // Chunks of the size the first byte picks, so that characters straddle their boundaries.
  const size_t chunk = size == 0 ? 1 : 1 + data[0] % 5;
  utf8_internal::ChunkedValidator validator;
  core::Cord cord;
  for (size_t i = 0; i < text.size(); i += chunk) {
    validator.Add(text.substr(i, chunk));
    cord.Append(core::Cord(text.substr(i, chunk)));
  }
  CHECK(validator.Finish() == valid);
  CHECK(UniLib::IsStructurallyValid(cord) == valid);
  return 0;
}
