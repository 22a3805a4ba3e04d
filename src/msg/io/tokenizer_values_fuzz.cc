// Fuzz target: the value helpers of the tokenizer (ParseInteger, ParseFloat, ParseStringAppend)
// on the integer, float and string tokens the tokenizer cuts from any text.
//
// Input: one byte of settings (float suffix, comment style, number needs space, multi-line
// strings, whitespace reported; the top three bits pick the stream's block size, 0 for one
// block), one byte that picks the maximum integer value, then the text. Every token the
// tokenizer reads is handed to its helper:
// - integers: against strtoull on the digits after the base prefix (0x: 16, a leading 0: 8),
//   with a digit outside the base, an overflow or a value past the maximum failing, and the
//   output untouched then; the whole text, up to kMaxRawIntegerBytes, goes through the same check;
// - floats: against strtod in the C locale on the text less an f suffix and a dangling exponent,
//   bit for bit, while the process runs in a locale whose decimal point is a comma where the
//   machine has one;
// - strings: appended to a nonempty output, against an unescaper written from the escape rules:
//   the simple escapes, one to three octal digits (the low byte kept), one or two hex digits
//   after x, four after u and eight after U as UTF-8, a high and a low surrogate escape joined,
//   and a code point past U+10FFFF kept as the escape text.
// The reference values are checked on tokens the tokenizer reported no error for; the others
// still go through the helpers.
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <locale.h>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "core/strings/str_format.h"
#include "msg/io/array_input_stream.h"
#include "msg/io/tokenizer.h"
#include "testing/fuzz_input.h"
#include "testing/utf8_writer.h"

namespace {

using msg::io::Tokenizer;

constexpr size_t kMaxRawIntegerBytes = 64;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint64_t kMaxValues[] = {
    std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::max(),
    std::numeric_limits<uint32_t>::max(), std::numeric_limits<int32_t>::max(), 0, 1000};

class CountingCollector : public msg::io::ErrorCollector {
 public:
  void RecordError(int, int, std::string_view) override { ++errors; }
  void RecordWarning(int, int, std::string_view) override {}
  int errors = 0;
};

std::string Show(std::string_view s) { return "'" + core::CHexEscape(s) + "'"; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return DigitValue(c) < 16; }

// The value the header promises for `text`; no answer for a text without digits.
std::optional<std::optional<uint64_t>> RefInteger(std::string_view text, uint64_t max_value) {
  int base = 10;
  std::string_view digits = text;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (!text.empty() && text[0] == '0') {
    base = 8;
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (DigitValue(c) >= base) return std::optional<uint64_t>();
  }
  const std::string terminated(digits);
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(terminated.c_str(), &end, base);
  CHECK(end == terminated.c_str() + terminated.size()) << "strtoull stopped in " << Show(text);
  if (errno == ERANGE || value > max_value) return std::optional<uint64_t>();
  return std::optional<uint64_t>(value);
}

void CheckInteger(std::string_view text, uint64_t max_value, bool strict) {
  constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5A;
  uint64_t value = kUntouched;
  const bool ok = Tokenizer::ParseInteger(text, max_value, &value);
  const auto ref = RefInteger(text, max_value);
  if (!ref.has_value()) return;
  if (!strict && !ok) return;  // a rejected token with an error: nothing more is promised
  CHECK(ok == ref->has_value() && value == (ok ? **ref : kUntouched))
      << "ParseInteger(" << Show(text) << ", max " << max_value << "): " << ok << " " << value
      << ", the reference " << ref->has_value() << " " << (ref->has_value() ? **ref : 0);
}

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

void CheckFloat(std::string_view text, bool strict) {
  const double ours = Tokenizer::ParseFloat(text);
  if (!strict) return;
  std::string number(text);
  if (!number.empty() && (number.back() == 'f' || number.back() == 'F')) number.pop_back();
  if (!number.empty() && (number.back() == '+' || number.back() == '-')) number.pop_back();
  if (!number.empty() && (number.back() == 'e' || number.back() == 'E')) number.pop_back();
  char* end = nullptr;
  const double ref = strtod_l(number.c_str(), &end, CLocale());
  CHECK(end == number.c_str() + number.size()) << "strtod stopped in " << Show(text);
  CHECK(std::memcmp(&ours, &ref, sizeof(ours)) == 0)
      << "ParseFloat(" << Show(text) << ") = " << core::StrFormat("%a", ours)
      << ", strtod gives " << core::StrFormat("%a", ref);
}

// `count` hex digits at `pos`, when they are there.
std::optional<uint32_t> HexAt(std::string_view body, size_t pos, size_t count) {
  if (body.size() < pos || body.size() - pos < count) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!IsHex(body[pos + i])) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(DigitValue(body[pos + i]));
  }
  return v;
}

char SimpleEscape(char c) {
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return c;  // \\ ? ' "
  }
}

// The unescaped body of a string token that the tokenizer took without error.
std::string RefString(std::string_view text) {
  const std::string_view body = text.substr(1, text.size() - 2);
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '\\') {
      out.push_back(body[i++]);
      continue;
    }
    const char e = body[i + 1];
    i += 2;
    if (IsOctal(e)) {
      unsigned v = static_cast<unsigned>(e - '0');
      for (int n = 0; n < 2 && i < body.size() && IsOctal(body[i]); ++n) {
        v = v * 8 + static_cast<unsigned>(body[i++] - '0');
      }
      out.push_back(static_cast<char>(v & 0xFF));
    } else if (e == 'x' || e == 'X') {
      unsigned v = 0;
      for (int n = 0; n < 2 && i < body.size() && IsHex(body[i]); ++n) {
        v = v * 16 + static_cast<unsigned>(DigitValue(body[i++]));
      }
      out.push_back(static_cast<char>(v));
    } else if (e == 'u' || e == 'U') {
      const size_t count = e == 'u' ? 4 : 8;
      uint32_t cp = *HexAt(body, i, count);
      i += count;
      if (cp >= 0xD800 && cp <= 0xDBFF && body.substr(i, 2) == "\\u") {
        const std::optional<uint32_t> low = HexAt(body, i + 2, 4);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        }
      }
      if (cp > kMaxCodePoint) {
        out += core::StrFormat("\\U%08x", cp);
      } else {
        testing::AppendUtf8(cp, &out);
      }
    } else {
      out.push_back(SimpleEscape(e));
    }
  }
  return out;
}

void CheckString(std::string_view text, bool strict) {
  const std::string kPrefix = "\x01prefix";
  std::string out = kPrefix;
  Tokenizer::ParseStringAppend(text, &out);
  CHECK(out.compare(0, kPrefix.size(), kPrefix) == 0)
      << "ParseStringAppend(" << Show(text) << ") changed the output it appends to";
  if (!strict) return;
  CHECK(text.size() >= 2 && text.back() == text.front()) << "string token " << Show(text);
  const std::string ref = RefString(text);
  CHECK(out.substr(kPrefix.size()) == ref)
      << "ParseStringAppend(" << Show(text) << ") = " << Show(out.substr(kPrefix.size()))
      << ", the reference " << Show(ref);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Numbers must not follow the locale's decimal point.
  static const bool comma_locale = setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  (void)comma_locale;

  testing::FuzzInput in(data, size);
  const uint8_t settings = in.Byte();
  const uint64_t max_value = kMaxValues[in.Byte() % std::size(kMaxValues)];
  const std::string_view text(reinterpret_cast<const char*>(in.rest()), in.left());

  const int block = settings >> 5;
  msg::io::ArrayInputStream stream(text.data(), static_cast<int>(text.size()),
                                   block == 0 ? -1 : block);
  CountingCollector errors;
  {
    Tokenizer tokenizer(&stream, &errors);
    tokenizer.set_float_suffix_allowed((settings & 1) != 0);
    tokenizer.set_comment_style((settings & 2) != 0 ? Tokenizer::kHashCommentStyle
                                                    : Tokenizer::kSlashCommentStyle);
    tokenizer.set_number_needs_space((settings & 4) != 0);
    tokenizer.set_strings_may_span_lines((settings & 8) != 0);
    tokenizer.set_report_whitespace((settings & 16) != 0);
    while (true) {
      const int before = errors.errors;
      if (!tokenizer.Next()) break;
      const Tokenizer::Token& token = tokenizer.current();
      // An error reported after the token (a letter right after a number) counts as its own.
      const bool strict = errors.errors == before;
      switch (token.type) {
        case Tokenizer::kTokenInteger:
          CheckInteger(token.text, max_value, strict);
          break;
        case Tokenizer::kTokenFloat:
          CheckFloat(token.text, strict);
          break;
        case Tokenizer::kTokenString:
          CheckString(token.text, strict);
          break;
        default:
          break;
      }
    }
  }
  if (text.size() <= kMaxRawIntegerBytes) CheckInteger(text, max_value, true);
  // Any nonempty text, token or not, is read within its bounds.
  if (!text.empty()) CheckString(text, false);
  return 0;
}
