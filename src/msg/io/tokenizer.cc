/*
 * Splits the bytes of a ZeroCopyInputStream into identifiers, numbers, strings and symbols, and
 * turns number and string texts back into values. The scanner holds one character of lookahead in
 * current_char_; NextChar steps over it, tracks line and column, and calls Refresh when a chunk
 * runs out. StartToken and EndToken bracket the consumers, and the text between them is copied
 * from the chunk into current_.text. Scanning errors go to the ErrorCollector and the scan carries
 * on. The Parse functions work on a token's text alone and touch no scanner state.
 */
#include "msg/io/tokenizer.h"

#include <array>
#include <utility>

#include "core/log/log.h"
#include "core/strings/escaping.h"
#include "core/strings/str_format.h"
#include "msg/io/strtod.h"
#include "msg/io/zero_copy_stream.h"

namespace msg::io {
namespace {

// Character classes of the scanner, one bit each in a table of all bytes.
enum TokClassBit : uint16_t {
  kTokBitLetter = 1 << 0,
  kTokBitDigit = 1 << 1,
  kTokBitOctal = 1 << 2,
  kTokBitHex = 1 << 3,
  kTokBitWhitespace = 1 << 4,
  kTokBitBlank = 1 << 5,  // whitespace that moves the column by one
  kTokBitControl = 1 << 6,
  kTokBitPlainString = 1 << 7,  // string body bytes that need no attention
};

// Byte 0 gets no bit at all: current_char_ is '\0' once the input has ended, so no class run can
// go on past the end. Bytes from 128 up belong to the plain string class alone.
constexpr std::array<uint16_t, 256> MakeTokClassBits() {
  std::array<uint16_t, 256> bits{};
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    uint16_t b = 0;
    if (('a' <= i && i <= 'z') || ('A' <= i && i <= 'Z') || i == '_') b |= kTokBitLetter;
    if ('0' <= i && i <= '9') b |= kTokBitDigit;
    if ('0' <= i && i <= '7') b |= kTokBitOctal;
    if (('0' <= i && i <= '9') || ('a' <= i && i <= 'f') || ('A' <= i && i <= 'F')) {
      b |= kTokBitHex;
    }
    const bool whitespace =
        c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    if (whitespace) b |= kTokBitWhitespace;
    if (c == ' ' || c == '\r' || c == '\v' || c == '\f') b |= kTokBitBlank;
    if (i > 0 && i < 32 && !whitespace) b |= kTokBitControl;
    // Both quotes are left out, so that ConsumeString looks at each one and compares it with its
    // delimiter; a backslash must reach the escape handling, and a tab its own column step.
    if (i != 0 && c != '\n' && c != '\\' && c != '"' && c != '\'' && c != '\t') {
      b |= kTokBitPlainString;
    }
    bits[i] = b;
  }
  return bits;
}
constexpr std::array<uint16_t, 256> kTokClassBits = MakeTokClassBits();

template <uint16_t kBits, bool kSameLine>
struct TokClass {
  // Whether a run of the class moves the column by its length (no tabs, no newlines).
  static constexpr bool kOnOneLine = kSameLine;
  // The cast keeps bytes from 128 up from becoming negative indexes where char is signed: 0xC3
  // would be -61.
  static bool InClass(char c) { return (kTokClassBits[static_cast<unsigned char>(c)] & kBits) != 0; }
};
using TokLetter = TokClass<kTokBitLetter, true>;
using TokDigit = TokClass<kTokBitDigit, true>;
using TokOctalDigit = TokClass<kTokBitOctal, true>;
using TokHexDigit = TokClass<kTokBitHex, true>;
using TokAlphanumeric = TokClass<kTokBitLetter | kTokBitDigit, true>;
using TokWhitespace = TokClass<kTokBitWhitespace, false>;
using TokBlank = TokClass<kTokBitBlank, true>;
using TokControl = TokClass<kTokBitControl, false>;
using TokPlainStringChar = TokClass<kTokBitPlainString, true>;
// Whitespace that does not end a line.
struct TokWhitespaceNoNewline {
  static constexpr bool kOnOneLine = false;
  static bool InClass(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
};
// The characters that may follow a backslash on their own.
struct TokSimpleEscape {
  static constexpr bool kOnOneLine = false;
  static bool InClass(char c) {
    switch (c) {
      case 'a': case 'b': case 'f': case 'n': case 'r': case 't': case 'v':
      case '\\': case '?': case '\'': case '"':
        return true;
      default:
        return false;
    }
  }
};

// Digit values: '0'-'9' give 0-9, letters of either case 10-35, every other byte 36.
constexpr std::array<uint8_t, 256> MakeAsciiToInt() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    if ('0' <= i && i <= '9') {
      table[i] = static_cast<uint8_t>(i - '0');
    } else if ('a' <= i && i <= 'z') {
      table[i] = static_cast<uint8_t>(i - 'a' + 10);
    } else if ('A' <= i && i <= 'Z') {
      table[i] = static_cast<uint8_t>(i - 'A' + 10);
    } else {
      // 36 is above every base used here, so a single test for digit >= base also turns away bytes
      // that are no digits.
      table[i] = 36;
    }
  }
  return table;
}
constexpr std::array<uint8_t, 256> kAsciiToInt = MakeAsciiToInt();

int TokDigitValue(char c) { return kAsciiToInt[static_cast<unsigned char>(c)]; }

char TranslateSimpleEscape(char c) {
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '\\': return '\\';
    case '?': return '?';
    case '\'': return '\'';
    case '"': return '"';
    default: return '?';
  }
}

// Reads `count` characters at `p` as hex digit values (not checked again: the scanner did);
// false when the text ends first.
bool ReadEscapeHexDigits(const char* p, const char* end, int count, uint32_t* value) {
  if (end - p < count) return false;
  uint32_t result = 0;
  for (int i = 0; i < count; ++i) result = (result << 4) + static_cast<uint32_t>(TokDigitValue(p[i]));
  *value = result;
  return true;
}

// Writes the code point in UTF-8. For 0x20AC the third branch gives 0xE0 | 0x02, 0x80 | 0x02 and
// 0x80 | 0x2C, the bytes E2 82 AC.
void AppendCodePointUtf8(uint32_t code, std::string* output) {
  char bytes[4];
  int size;
  if (code <= 0x7F) {
    bytes[0] = static_cast<char>(code);
    size = 1;
  } else if (code <= 0x7FF) {
    bytes[0] = static_cast<char>(0xC0 | (code >> 6));
    bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
    size = 2;
  } else if (code <= 0xFFFF) {
    bytes[0] = static_cast<char>(0xE0 | (code >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
    size = 3;
  } else if (code <= 0x10FFFF) {
    bytes[0] = static_cast<char>(0xF0 | (code >> 18));
    bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
    size = 4;
  } else {
    // Beyond Unicode: kept as the escape it came from.
    char text[16];
    const int n = core::SnprintF(text, sizeof(text), "\\U%08x", code);
    output->append(text, n);
    return;
  }
  output->append(bytes, size);
}

// `ptr` is at the 'u' or 'U' of an escape; appends the code point (joining a surrogate pair of
// two \u escapes) and returns the position after the escape.
const char* AppendUnicodeEscape(const char* ptr, const char* end, std::string* output) {
  const int count = *ptr == 'u' ? 4 : 8;
  uint32_t code;
  if (!ReadEscapeHexDigits(ptr + 1, end, count, &code)) {
    output->push_back(*ptr);
    return ptr + 1;
  }
  const char* p = ptr + 1 + count;
  if (0xD800 <= code && code <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    uint32_t trail;
    if (ReadEscapeHexDigits(p + 2, end, 4, &trail) && 0xDC00 <= trail && trail <= 0xDFFF) {
      // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. When the second
      // escape is no trail surrogate, p stays in front of it and the caller decodes it separately.
      code = 0x10000 + ((code - 0xD800) << 10) + (trail - 0xDC00);
      p += 6;
    }
  }
  AppendCodePointUtf8(code, output);
  return p;
}

}  // namespace

ErrorCollector::~ErrorCollector() = default;

void ErrorCollector::RecordError(int line, int column, std::string_view message) {
  AddError(line, column, std::string(message));
}

void ErrorCollector::RecordWarning(int line, int column, std::string_view message) {
  AddWarning(line, column, std::string(message));
}

void ErrorCollector::AddError(int, int, const std::string&) {
  LOG(FATAL) << "AddError or RecordError must be implemented.";
}

void ErrorCollector::AddWarning(int, int, const std::string&) {}

Tokenizer::Tokenizer(ZeroCopyInputStream* input, ErrorCollector* error_collector)
    : input_(input), error_collector_(error_collector) {
  Refresh();
}

Tokenizer::~Tokenizer() {
  // Hands back what was not consumed, the lookahead character included, which leaves the input
  // just behind the last character scanned. After the end of input both fields are 0 and there is
  // nothing to return.
  if (buffer_size_ > buffer_pos_) input_->BackUp(buffer_size_ - buffer_pos_);
}

// Steps over current_char_: the character being left decides the new position, then the next one
// is loaded. Columns count bytes, so a two-byte UTF-8 character in a string moves the column by
// two.
inline void Tokenizer::NextChar() {
  if (current_char_ == '\n') {
    ++line_;
    column_ = 0;
  } else if (current_char_ == '\t') {
    // Tab stops are 8 columns apart: from column 3 a tab leads to 8, from 8 to 16.
    column_ += 8 - column_ % 8;
  } else {
    ++column_;
  }
  // After the end of input the buffer is empty and Refresh keeps the position at 0.
  ++buffer_pos_;
  if (buffer_pos_ < buffer_size_) {
    current_char_ = buffer_[buffer_pos_];
  } else {
    Refresh();
  }
}

// Loads the next chunk. When the stream has no more to give, by end or by failure, it sets
// read_error_, which then stays set. That flag tells the end from a real zero byte, as
// current_char_ is '\0' for both.
void Tokenizer::Refresh() {
  if (read_error_) {
    buffer_pos_ = 0;
    current_char_ = '\0';
    return;
  }
  // The part of a token in the buffer being left is kept before the buffer goes.
  if (record_target_ != nullptr && record_start_ < buffer_size_) {
    record_target_->append(buffer_ + record_start_, buffer_size_ - record_start_);
    record_start_ = 0;
  }
  buffer_ = nullptr;
  buffer_pos_ = 0;
  const void* data = nullptr;
  do {
    if (!input_->Next(&data, &buffer_size_)) {
      buffer_size_ = 0;
      read_error_ = true;
      current_char_ = '\0';
      return;
    }
  } while (buffer_size_ == 0);
  buffer_ = static_cast<const char*>(data);
  current_char_ = buffer_[0];
}

inline void Tokenizer::RecordTo(std::string* target) {
  record_target_ = target;
  record_start_ = buffer_pos_;
}

inline void Tokenizer::StopRecording() {
  // The lookahead character at buffer_pos_ is not part of the token. When the token ended exactly
  // with its chunk, Refresh has already saved the text and both positions are 0, so nothing is
  // added.
  if (buffer_pos_ > record_start_) {
    record_target_->append(buffer_ + record_start_, buffer_pos_ - record_start_);
  }
  record_target_ = nullptr;
  record_start_ = -1;
}

inline void Tokenizer::StartToken() {
  current_.type = kTokenStart;
  current_.text.clear();
  current_.line = line_;
  current_.column = column_;
  RecordTo(&current_.text);
}

inline void Tokenizer::EndToken() {
  StopRecording();
  current_.end_column = column_;
}

void Tokenizer::AddError(std::string_view message) {
  error_collector_->RecordError(line_, column_, message);
}

template <typename CharClass>
bool Tokenizer::LookingAt() const {
  return CharClass::InClass(current_char_);
}

template <typename CharClass>
bool Tokenizer::TryConsumeOne() {
  if (!CharClass::InClass(current_char_)) return false;
  NextChar();
  return true;
}

template <typename CharClass>
void Tokenizer::ConsumeZeroOrMore() {
  if constexpr (CharClass::kOnOneLine) {
    // Runs without tabs and newlines move the column by their length: skip them within the
    // buffer at once, and step over the last one normally (it may end the buffer).
    while (CharClass::InClass(current_char_) && !read_error_) {
      int pos = buffer_pos_ + 1;
      while (pos < buffer_size_ && CharClass::InClass(buffer_[pos])) ++pos;
      // A run from position 4 to 8 leaves pos at 9: the column gains 4 here, and NextChar adds the
      // fifth step. The outer loop goes round again when the run continues in the next chunk.
      column_ += pos - 1 - buffer_pos_;
      buffer_pos_ = pos - 1;
      NextChar();
    }
  } else {
    while (CharClass::InClass(current_char_)) NextChar();
  }
}

inline bool Tokenizer::TryConsume(char c) {
  if (current_char_ != c) return false;
  NextChar();
  return true;
}

// Scans up to and including the closing quote; the opening one is already consumed. Escapes are
// only checked here and stay in the text as written, to be decoded by ParseStringAppend. After an
// error Next still delivers what was scanned as a string token.
void Tokenizer::ConsumeString(char delimiter) {
  while (true) {
    switch (current_char_) {
      case '\0':
        AddError("Unexpected end of string.");
        return;
      case '\n':
        if (!strings_may_span_lines_) {
          AddError("Multiline strings are not allowed. Did you miss a \"?.");
          return;
        }
        NextChar();
        break;
      case '\\':
        NextChar();
        if (TryConsumeOne<TokSimpleEscape>() || TryConsumeOne<TokOctalDigit>()) {
          // Further octal digits are ordinary characters of the string.
        } else if (TryConsume('x') || TryConsume('X')) {
          if (!TryConsumeOne<TokHexDigit>()) AddError("Expected hex digits for escape sequence.");
        } else if (TryConsume('u')) {
          if (!TryConsumeOne<TokHexDigit>() || !TryConsumeOne<TokHexDigit>() ||
              !TryConsumeOne<TokHexDigit>() || !TryConsumeOne<TokHexDigit>()) {
            AddError("Expected four hex digits for \\u escape sequence.");
          }
        } else if (TryConsume('U')) {
          // At most 0010ffff.
          if (!TryConsume('0') || !TryConsume('0') || !(TryConsume('0') || TryConsume('1')) ||
              !TryConsumeOne<TokHexDigit>() || !TryConsumeOne<TokHexDigit>() ||
              !TryConsumeOne<TokHexDigit>() || !TryConsumeOne<TokHexDigit>() ||
              !TryConsumeOne<TokHexDigit>()) {
            AddError("Expected eight hex digits up to 10ffff for \\U escape sequence");
          }
        } else {
          // The character after the backslash is not consumed; the loop takes it next, as an
          // ordinary character, a newline or the end.
          AddError("Invalid escape sequence in string literal.");
        }
        break;
      default:
        if (current_char_ == delimiter) {
          NextChar();
          return;
        }
        NextChar();
        ConsumeZeroOrMore<TokPlainStringChar>();
        break;
    }
  }
}

// Expects the leading digit, or the '.' and its first digit, to be consumed already. A zero
// followed by x is hex, by a digit octal; "0.5", "0e1" and a lone "0" take the decimal branch.
Tokenizer::TokenType Tokenizer::ConsumeNumber(bool started_with_zero, bool started_with_dot) {
  bool is_float = false;
  if (started_with_zero && (TryConsume('x') || TryConsume('X'))) {
    if (!LookingAt<TokHexDigit>()) {
      AddError("\"0x\" must be followed by hex digits.");
    } else {
      ConsumeZeroOrMore<TokHexDigit>();
    }
  } else if (started_with_zero && LookingAt<TokDigit>()) {
    ConsumeZeroOrMore<TokOctalDigit>();
    if (LookingAt<TokDigit>()) {
      AddError("Numbers starting with leading zero must be in octal.");
      ConsumeZeroOrMore<TokDigit>();
    }
  } else {
    if (started_with_dot) {
      is_float = true;
      ConsumeZeroOrMore<TokDigit>();
    } else {
      ConsumeZeroOrMore<TokDigit>();
      if (TryConsume('.')) {
        is_float = true;
        ConsumeZeroOrMore<TokDigit>();
      }
    }
    if (TryConsume('e') || TryConsume('E')) {
      is_float = true;
      if (!TryConsume('-')) TryConsume('+');
      if (!LookingAt<TokDigit>()) {
        AddError("\"e\" must be followed by exponent.");
      } else {
        ConsumeZeroOrMore<TokDigit>();
      }
    }
    if (float_suffix_allowed_ && (TryConsume('f') || TryConsume('F'))) is_float = true;
  }
  // Neither error consumes anything: "12ab" becomes the tokens "12" and "ab", and "1.2.3" becomes
  // "1.2" and ".3". A decimal number has already consumed its first '.', so is_float is false at a
  // '.' for hex and octal only.
  if (LookingAt<TokLetter>() && number_needs_space_) {
    AddError("Need space between number and identifier.");
  } else if (current_char_ == '.') {
    AddError(is_float ? "Already saw decimal point or exponent; can't have another one."
                      : "Hex and octal numbers must be integers.");
  }
  return is_float ? kTokenFloat : kTokenInteger;
}

// Looks at read_error_, not at '\0', so a zero byte does not end the comment. The closing newline
// is consumed too, unless the input ends first.
void Tokenizer::ConsumeLineComment() {
  while (!read_error_ && current_char_ != '\n') NextChar();
  TryConsume('\n');
}

void Tokenizer::ConsumeBlockComment() {
  const int start_line = line_;
  const int start_column = column_ - 2;
  while (true) {
    while (current_char_ != '\0' && current_char_ != '*' && current_char_ != '/' &&
           current_char_ != '\n') {
      NextChar();
    }
    if (TryConsume('\n')) {
      // A "*/" that starts a line after its indentation also closes the comment.
      ConsumeZeroOrMore<TokWhitespaceNoNewline>();
      if (TryConsume('*') && TryConsume('/')) return;
    } else if (TryConsume('*') && TryConsume('/')) {
      return;
    } else if (TryConsume('/') && current_char_ == '*') {
      // The '*' stays, so that "/*/" still closes the comment.
      AddError("\"/*\" inside block comment.  Block comments cannot be nested.");
    } else if (current_char_ == '\0') {
      AddError("End-of-file inside block comment.");
      error_collector_->RecordError(start_line, start_column, "  Comment started here.");
      return;
    }
  }
}

inline Tokenizer::CommentKind Tokenizer::TryConsumeCommentStart() {
  if (comment_style_ == kHashCommentStyle) return TryConsume('#') ? kLineComment : kNoComment;
  if (!TryConsume('/')) return kNoComment;
  if (TryConsume('/')) return kLineComment;
  if (TryConsume('*')) return kBlockComment;
  // With one character of lookahead, a '/' that starts no comment cannot be put back. Its symbol
  // token is filled in here, without StartToken, and Next returns it at once.
  current_.type = kTokenSymbol;
  current_.text.assign(1, '/');
  current_.line = line_;
  current_.column = column_ - 1;
  current_.end_column = column_;
  return kSlashNotComment;
}

// Moves on to the next token; at the end of input it returns false and leaves a kTokenEnd at the
// final position in current_. Comments and invalid control characters yield no token: the loop
// just goes round again.
bool Tokenizer::Next() {
  // The current token becomes the previous one; every path below rewrites the current one.
  previous_.type = current_.type;
  previous_.text.swap(current_.text);
  previous_.line = current_.line;
  previous_.column = current_.column;
  previous_.end_column = current_.end_column;
  while (!read_error_) {
    const bool whitespace = TokWhitespace::InClass(current_char_);
    if (whitespace && report_whitespace_) {
      StartToken();
      ConsumeZeroOrMore<TokWhitespace>();
      current_.type = kTokenWhitespace;
      // The run may cross lines; end_column then belongs to the last line, while line and column
      // are those of the start.
      EndToken();
      return true;
    }
    // An unreported run is skipped without recording it.
    while (true) {
      ConsumeZeroOrMore<TokBlank>();
      if (current_char_ != '\n' && current_char_ != '\t') break;
      NextChar();
    }

    switch (TryConsumeCommentStart()) {
      case kLineComment:
        ConsumeLineComment();
        continue;
      case kBlockComment:
        ConsumeBlockComment();
        continue;
      case kSlashNotComment:
        return true;
      case kNoComment:
        break;
    }
    // The input may have ended during the skipping above; without this test the '\0' left there
    // would be reported as an invalid character.
    if (read_error_) break;

    if (LookingAt<TokControl>() || current_char_ == '\0') {
      AddError("Invalid control characters encountered in text.");
      NextChar();
      while (LookingAt<TokControl>() || (current_char_ == '\0' && !read_error_)) NextChar();
      continue;
    }

    StartToken();
    const uint16_t bits = kTokClassBits[static_cast<unsigned char>(current_char_)];
    if ((bits & (kTokBitLetter | kTokBitDigit)) == 0 && current_char_ != '.' &&
        current_char_ != '"' && current_char_ != '\'' &&
        static_cast<unsigned char>(current_char_) < 128) {
      // A one-character symbol, the most common token after identifiers.
      NextChar();
      current_.type = kTokenSymbol;
    } else if (TryConsumeOne<TokLetter>()) {
      ConsumeZeroOrMore<TokAlphanumeric>();
      current_.type = kTokenIdentifier;
    } else if (TryConsume('0')) {
      current_.type = ConsumeNumber(true, false);
    } else if (TryConsume('.')) {
      if (TryConsumeOne<TokDigit>()) {
        // Catches "foo.5", where the '.' directly follows the identifier. The '.' and one digit
        // are consumed by now, so column_ - 2 is the column of the '.'.
        if (previous_.type == kTokenIdentifier && current_.line == previous_.line &&
            current_.column == previous_.end_column) {
          error_collector_->RecordError(line_, column_ - 2,
                                        "Need space between identifier and decimal point.");
        }
        current_.type = ConsumeNumber(false, true);
      } else {
        current_.type = kTokenSymbol;
      }
    } else if (TryConsumeOne<TokDigit>()) {
      current_.type = ConsumeNumber(false, false);
    } else if (current_char_ == '"' || current_char_ == '\'') {
      const char delimiter = current_char_;
      NextChar();
      ConsumeString(delimiter);
      current_.type = kTokenString;
    } else {
      const unsigned char byte = static_cast<unsigned char>(current_char_);
      if (byte >= 128) {
        error_collector_->RecordError(
            current_.line, current_.column,
            core::StrFormat("Interpreting non ascii codepoint %d.", static_cast<int>(byte)));
      }
      NextChar();
      current_.type = kTokenSymbol;
    }
    EndToken();
    return true;
  }
  current_.type = kTokenEnd;
  current_.text.clear();
  current_.line = line_;
  current_.column = column_;
  current_.end_column = column_;
  return false;
}

// Returns false, with output untouched, for a digit outside the base or a value above max_value.
// The prefix picks the base: "0x1F" is 31, "017" is 15, and "0" or a bare "0x" is 0.
bool Tokenizer::ParseInteger(std::string_view text, uint64_t max_value, uint64_t* output) {
  const char* ptr = text.data();
  const char* const end = ptr + text.size();
  uint64_t base = 10;
  if (ptr != end && *ptr == '0') {
    if (end - ptr >= 2 && (ptr[1] == 'x' || ptr[1] == 'X')) {
      base = 16;
      ptr += 2;
    } else {
      base = 8;
    }
  }
  while (ptr != end && *ptr == '0') ++ptr;
  uint64_t value = 0;
  if (ptr != end) {
    value = static_cast<uint64_t>(TokDigitValue(*ptr++));
    if (value >= base) return false;
  }
  // The smallest value whose product with base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t threshold = ~uint64_t{0} / base + 1;
  for (; ptr != end; ++ptr) {
    const uint64_t digit = static_cast<uint64_t>(TokDigitValue(*ptr));
    if (digit >= base || value >= threshold) return false;
    value = value * base + digit;
    // 1844674407370955161 is below the threshold, yet times 10 plus 6 wraps to 0. Without a wrap
    // the result is at least base, because leading zeros were skipped and value was at least 1.
    if (value < base) return false;  // wrapped around
  }
  if (value > max_value) return false;
  *output = value;
  return true;
}

double Tokenizer::ParseFloat(std::string_view text) {
  const std::string terminated(text);
  const char* const start = terminated.c_str();
  char* stop = nullptr;
  const double result = NoLocaleStrtod(start, &stop);
  const char* end = stop;
  // The scanner delivers an exponent without digits (having reported it) and an f suffix.
  if (*end == 'e' || *end == 'E') {
    ++end;
    if (*end == '-' || *end == '+') ++end;
  }
  if (*end == 'f' || *end == 'F') ++end;
  // The scanner delivers a '-' as a symbol of its own, so a number token never starts with one.
  if (static_cast<size_t>(end - start) != text.size() || terminated[0] == '-') {
    LOG(DFATAL) << " Tokenizer::ParseFloat() passed text that could not have been tokenized as "
                   "a float: "
                << core::CEscape(text);
  }
  return result;
}

void Tokenizer::ParseStringAppend(std::string_view text, std::string* output) {
  if (text.empty()) {
    LOG(DFATAL) << " Tokenizer::ParseStringAppend() passed text that could not have been "
                   "tokenized as a string: "
                << core::CEscape(text);
    return;
  }
  // Enough for the whole text: no escape decodes to more bytes than it takes up, the ten-character
  // \U form beyond Unicode included.
  if (output->capacity() < output->size() + text.size()) {
    output->reserve(output->size() + text.size());
  }
  const char quote = text[0];
  const char* ptr = text.data() + 1;
  const char* const end = text.data() + text.size();
  while (ptr < end) {
    if (*ptr == '\\' && ptr + 1 < end) {
      ++ptr;
      if (TokOctalDigit::InClass(*ptr)) {
        int code = *ptr - '0';
        // At most three digits in all: "\1014" is 'A' and then '4'.
        for (int i = 0; i < 2 && ptr + 1 < end && TokOctalDigit::InClass(ptr[1]); ++i) {
          code = code * 8 + (*++ptr - '0');
        }
        output->push_back(static_cast<char>(code & 0xFF));
      } else if (*ptr == 'x' || *ptr == 'X') {
        int code = 0;
        // At most two digits count: "\x414" is 'A' and then '4'.
        for (int i = 0; i < 2 && ptr + 1 < end && TokHexDigit::InClass(ptr[1]); ++i) {
          code = code * 16 + TokDigitValue(*++ptr);
        }
        output->push_back(static_cast<char>(code));
      } else if (*ptr == 'u' || *ptr == 'U') {
        ptr = AppendUnicodeEscape(ptr, end, output);
        // ptr is already past the escape; the step at the end of the loop would skip a character.
        continue;
      } else {
        output->push_back(TranslateSimpleEscape(*ptr));
      }
    } else if (*ptr == quote && ptr + 1 == end) {
      // The closing quote.
    } else {
      // Also keeps a quote that is not the last character, and the last letter of a string that
      // was never closed.
      output->push_back(*ptr);
    }
    ++ptr;
  }
}

bool Tokenizer::IsIdentifier(std::string_view text) {
  if (text.empty() || !TokLetter::InClass(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!TokAlphanumeric::InClass(c)) return false;
  }
  return true;
}

}  // namespace msg::io
