/*
 * Turns bytes into C-style backslash escapes and back, and decodes Base64. The two escapers share
 * the same letter escapes, and CUnescape reads the output of both, into the caller's string and in
 * place when the source starts there. Base64 decoding sizes the output for the longest possible
 * result and trims it afterwards. The decoders report failure by returning false: CUnescape may
 * add a message and leaves the destination partly written, while Base64Unescape clears it. The
 * lookup tables are built at compile time, so calls share no state that changes.
 */
#include "core/strings/escaping.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/base/internal/raw_logging.h"
#include "core/strings/ascii.h"
#include "core/strings/internal/utf8.h"

namespace core {
namespace {

// ---- Escaping --------------------------------------------------------------------------------

constexpr size_t kOctalEscapeLen = 4;  // \ooo
constexpr size_t kHexEscapeLen = 4;    // \xhh

// The escaped length of each byte under CEscape.
constexpr std::array<uint8_t, 256> MakeCEscapedLen() {
  std::array<uint8_t, 256> len{};
  for (int c = 0; c < 256; ++c) {
    // These six must be the ones that SimpleEscapeLetter knows. CEscape allocates by this table
    // and writes by that function, so a byte listed in only one of them would make the two lengths
    // differ.
    if (c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '\\') {
      len[c] = 2;
    } else if (c >= 0x20 && c < 0x7f) {
      len[c] = 1;
    } else {
      len[c] = kOctalEscapeLen;
    }
  }
  return len;
}
constexpr std::array<uint8_t, 256> c_escaped_len = MakeCEscapedLen();

// The letter of the two-character escape for c, or 0 when c has none.
char SimpleEscapeLetter(unsigned char c) {
  switch (c) {
    case '\t': return 't';
    case '\n': return 'n';
    case '\r': return 'r';
    case '"': return '"';
    case '\'': return '\'';
    case '\\': return '\\';
    default: return 0;
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Expects a hex digit, which the callers have checked: 'C' is lowered to 'c' and gives 2 + 10 =
// 12, but 'g' would give 16.
int HexDigitValue(char c) {
  const auto uc = static_cast<unsigned char>(c);
  if (ascii_isdigit(uc)) return uc - '0';
  return ascii_tolower(uc) - 'a' + 10;
}

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string CEscape(string_view src) {
  size_t escaped_len = 0;
  for (char c : src) escaped_len += c_escaped_len[static_cast<unsigned char>(c)];
  std::string dest;
  // An escape has at least two characters, so equal sizes mean that no byte needs one. A tab
  // between two letters gives 1 + 2 + 1 = 4 against 3.
  if (escaped_len == src.size()) {
    dest.append(src.data(), src.size());
    return dest;
  }
  dest.resize(escaped_len);
  char* out = dest.data();
  for (char ch : src) {
    // Unsigned, so that the shifts below give the right octal digits for high bytes too: 0xe9 is
    // 233 and comes out as 3, 5, 1.
    const auto c = static_cast<unsigned char>(ch);
    if (const char letter = SimpleEscapeLetter(c); letter != 0) {
      *out++ = '\\';
      *out++ = letter;
    } else if (c_escaped_len[c] == 1) {
      *out++ = ch;
    } else {
      *out++ = '\\';
      *out++ = static_cast<char>('0' + (c >> 6));
      *out++ = static_cast<char>('0' + ((c >> 3) & 7));
      *out++ = static_cast<char>('0' + (c & 7));
    }
  }
  return dest;
}

std::string CHexEscape(string_view src) {
  std::string dest;
  // A \x escape has no fixed length for CUnescape, so a hex digit right after one would be read as
  // part of it. Byte 0x01 and then 'a' is written as \x01\x61, because \x01a would come back as
  // the single byte 0x1a. The escaped digit sets the flag again for the character that follows.
  bool after_hex_escape = false;
  for (char ch : src) {
    const auto c = static_cast<unsigned char>(ch);
    bool hex_escaped = false;
    if (const char letter = SimpleEscapeLetter(c); letter != 0) {
      dest.push_back('\\');
      dest.push_back(letter);
    } else if (ascii_isprint(c) && !(after_hex_escape && ascii_isxdigit(c))) {
      dest.push_back(ch);
    } else {
      char buf[kHexEscapeLen] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
      dest.append(buf, kHexEscapeLen);
      hex_escaped = true;
    }
    after_hex_escape = hex_escaped;
  }
  return dest;
}

// ---- Unescaping ------------------------------------------------------------------------------

namespace {

constexpr uint32_t kMaxByteValue = 0xff;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;
constexpr size_t kMaxOctalDigits = 3;
constexpr size_t kShortUnicodeDigits = 4;  // \uXXXX
constexpr size_t kLongUnicodeDigits = 8;   // \UXXXXXXXX

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Reads the digits of a \u or \U escape; p points at the 'u' or 'U'. On success stores the code
// point and returns true with *p at the last digit.
bool ReadUnicodeEscape(const char** p, const char* end, std::string* error, char32_t* out) {
  const char* letter = *p;
  const size_t digits = *letter == 'u' ? kShortUnicodeDigits : kLongUnicodeDigits;
  const std::string prefix = *letter == 'u' ? "\\u must be followed by 4 hex digits: \\"
                                            : "\\U must be followed by 8 hex digits: \\";
  if (static_cast<size_t>(end - letter - 1) < digits) {
    SetError(error, prefix + *letter);
    return false;
  }
  char32_t value = 0;
  for (size_t i = 1; i <= digits; ++i) {
    const char c = letter[i];
    if (!ascii_isxdigit(static_cast<unsigned char>(c))) {
      SetError(error, prefix + std::string(letter, i));
      return false;
    }
    value = (value << 4) + static_cast<char32_t>(HexDigitValue(c));
    // Only the eight-digit form can get past the limit. Testing after each digit ends the scan at
    // the first that goes over, so \UFFFFFFFF stops at the sixth, and the message quotes no more
    // than that.
    if (digits == kLongUnicodeDigits && value > kMaxCodePoint) {
      SetError(error, "Value of \\" + std::string(letter, i + 1) +
                          " exceeds Unicode limit (0x10FFFF)");
      return false;
    }
  }
  if (value >= kSurrogateFirst && value <= kSurrogateLast) {
    SetError(error, "invalid surrogate character (0xD800-DFFF): \\" +
                        std::string(letter, digits + 1));
    return false;
  }
  *out = value;
  *p = letter + digits;
  return true;
}

}  // namespace

// Needs a non-null dest; error may be null. Output begins before the whole source is known to be
// valid, so on failure dest holds partial data, and a source that was in place is lost.
bool CUnescape(string_view source, std::string* dest, std::string* error) {
  // The output is never longer than the input. When source starts at *dest's first character,
  // shrinking keeps the buffer and writes never overtake reads. Any other view into *dest would
  // see bytes the resize or the writes change: unescape a copy instead.
  const auto source_begin = reinterpret_cast<uintptr_t>(source.data());
  const auto dest_begin = reinterpret_cast<uintptr_t>(dest->data());
  const bool in_place = source_begin == dest_begin;
  // Tests two half-open ranges for overlap, on integers because pointers into different buffers
  // have no defined order. The copy has storage of its own, so the nested call does not come
  // through here again.
  if (!in_place && !source.empty() && source_begin < dest_begin + dest->size() &&
      dest_begin < source_begin + source.size()) {
    const std::string copy(source);
    return CUnescape(copy, dest, error);
  }
  dest->resize(source.size());
  char* d = dest->data();
  const char* p = source.data();
  const char* const end = p + source.size();
  if (in_place) {
    // The unchanged prefix is already where it belongs.
    const void* backslash = memchr(p, '\\', source.size());
    const size_t skip = backslash ? static_cast<const char*>(backslash) - p : source.size();
    p += skip;
    d += skip;
  }

  while (p < end) {
    if (*p != '\\') {
      *d++ = *p++;
      continue;
    }
    if (++p >= end) {
      SetError(error, "String cannot end with \\");
      return false;
    }
    switch (*p) {
      case 'a': *d++ = '\a'; break;
      case 'b': *d++ = '\b'; break;
      case 'f': *d++ = '\f'; break;
      case 'n': *d++ = '\n'; break;
      case 'r': *d++ = '\r'; break;
      case 't': *d++ = '\t'; break;
      case 'v': *d++ = '\v'; break;
      case '\\': *d++ = '\\'; break;
      case '?': *d++ = '?'; break;
      case '\'': *d++ = '\''; break;
      case '"': *d++ = '"'; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        const char* first = p;
        uint32_t value = static_cast<uint32_t>(*p - '0');
        // At most three digits belong to the escape: \1234 is the octal byte 123 followed by '4'.
        // Three digits can reach octal 777, hence the range check; \400 is 256 and fails.
        for (size_t n = 1; n < kMaxOctalDigits && p + 1 < end && IsOctalDigit(p[1]); ++n) {
          value = value * 8 + static_cast<uint32_t>(*++p - '0');
        }
        if (value > kMaxByteValue) {
          SetError(error, "Value of \\" + std::string(first, p + 1) + " exceeds 0xff");
          return false;
        }
        *d++ = static_cast<char>(value);
        break;
      }
      case 'x': case 'X': {
        const char* letter = p;
        if (p + 1 >= end) {
          SetError(error, "String cannot end with \\x");
          return false;
        }
        if (!ascii_isxdigit(static_cast<unsigned char>(p[1]))) {
          SetError(error, "\\x cannot be followed by a non-hex digit");
          return false;
        }
        // Every digit counts, however many there are. Accumulation stops once the value is out
        // of range, so a long run of digits cannot wrap around to a valid byte.
        uint32_t value = 0;
        while (p + 1 < end && ascii_isxdigit(static_cast<unsigned char>(p[1]))) {
          const int digit = HexDigitValue(*++p);
          // The last step taken yields at most 255 * 16 + 15 = 4095. Leading zeros do not matter:
          // \x00041 is 0x41, while \x414 fails.
          if (value <= kMaxByteValue) value = value * 16 + static_cast<uint32_t>(digit);
        }
        if (value > kMaxByteValue) {
          SetError(error, "Value of \\" + std::string(letter, p + 1) + " exceeds 0xff");
          return false;
        }
        *d++ = static_cast<char>(value);
        break;
      }
      case 'u': case 'U': {
        char32_t code_point;
        if (!ReadUnicodeEscape(&p, end, error, &code_point)) return false;
        d += strings_internal::EncodeUTF8Char(d, code_point);
        break;
      }
      default:
        SetError(error, std::string("Unknown escape sequence: \\") + *p);
        return false;
    }
    // Each case leaves p on the last character it used, so this one step moves past the escape.
    ++p;
  }
  dest->resize(static_cast<size_t>(d - dest->data()));
  return true;
}

// ---- Base64 ----------------------------------------------------------------------------------

namespace {

constexpr std::array<int8_t, 256> MakeUnBase64() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr std::array<int8_t, 256> kUnBase64 = MakeUnBase64();

constexpr int kBitsPerChar = 6;
constexpr size_t kCharsPerGroup = 4;
constexpr size_t kBytesPerGroup = 3;

bool IsPad(char c) { return c == '=' || c == '.'; }

int8_t UnBase64(char c) { return kUnBase64[static_cast<unsigned char>(c)]; }

// Decodes into out (room for 3*(n/4) + n%4 bytes); returns the decoded length or -1.
ptrdiff_t DecodeBase64(string_view src, char* out) {
  const char* p = src.data();
  const char* const end = p + src.size();
  char* const out_start = out;
  uint32_t bits = 0;
  size_t pending = 0;  // characters of the current group read so far

  while (p < end) {
    // Four alphabet characters at a group boundary make three bytes at once.
    if (pending == 0 && end - p >= static_cast<ptrdiff_t>(kCharsPerGroup)) {
      const int8_t a = UnBase64(p[0]), b = UnBase64(p[1]), c = UnBase64(p[2]), d = UnBase64(p[3]);
      // -1 has the sign bit set, so the OR is negative as soon as one of the four is not in the
      // alphabet; the code below then takes a single character. TWFu gives 19, 22, 5 and 46, which
      // join to 0x4d616e, the bytes of "Man".
      if ((a | b | c | d) >= 0) {
        const uint32_t group = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                               (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
        *out++ = static_cast<char>(group >> 16);
        *out++ = static_cast<char>(group >> 8);
        *out++ = static_cast<char>(group);
        p += kCharsPerGroup;
        continue;
      }
    }
    const char c = *p;
    // Allowed anywhere, also within a group, where it leaves bits and pending alone.
    if (ascii_isspace(static_cast<unsigned char>(c))) {
      ++p;
      continue;
    }
    if (IsPad(c)) break;
    const int8_t v = UnBase64(c);
    if (v < 0) return -1;
    bits = (bits << kBitsPerChar) | static_cast<uint32_t>(v);
    ++p;
    if (++pending == kCharsPerGroup) {
      *out++ = static_cast<char>(bits >> 16);
      *out++ = static_cast<char>(bits >> 8);
      *out++ = static_cast<char>(bits);
      bits = 0;
      pending = 0;
    }
  }

  size_t expected_pads = 0;
  switch (pending) {
    case 0:
      break;
    case 1:
      return -1;
    case 2:  // 12 bits: one byte, the low four bits carry nothing
      *out++ = static_cast<char>(bits >> 4);
      // TQ gives 19 and 16, so bits is 1232, and 1232 >> 4 is 77, the letter 'M'.
      expected_pads = 2;
      break;
    case 3:  // 18 bits: two bytes, the low two bits carry nothing
      *out++ = static_cast<char>(bits >> 10);
      *out++ = static_cast<char>(bits >> 2);
      expected_pads = 1;
      break;
    default:
      RAW_LOG(FATAL, "This can't happen; base64 decoder state = %d", static_cast<int>(pending));
  }

  size_t pads = 0;
  for (; p < end; ++p) {
    if (IsPad(*p)) {
      ++pads;
    } else if (!ascii_isspace(static_cast<unsigned char>(*p))) {
      return -1;
    }
  }
  // Padding may be left out, but what is there must complete the group: TQ and TQ== decode, TQ=
  // does not, nor does TWFu=.
  if (pads != 0 && pads != expected_pads) return -1;
  return out - out_start;
}

}  // namespace

bool Base64Unescape(string_view src, std::string* dest) {
  const size_t n = src.size();
  // An upper bound: six characters get 3 + 2 = 5 bytes and decode to at most 4, and whitespace or
  // padding only lowers the result. The resize comes before reading, so src must not point into
  // *dest.
  dest->resize(kBytesPerGroup * (n / kCharsPerGroup) + n % kCharsPerGroup);
  const ptrdiff_t len = DecodeBase64(src, dest->data());
  if (len < 0) {
    dest->clear();
    return false;
  }
  dest->resize(static_cast<size_t>(len));
  return true;
}

}  // namespace core
