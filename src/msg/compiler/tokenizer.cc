/*
 * Turns schema text into tokens one Next() call at a time. Next retires the current token to
 * previous_, gathers the comments and blanks before the new one, then picks a scan routine by the
 * first byte. All of them consume input through Advance, which keeps the offset, line and column
 * in step, and look ahead with Peek, which yields a zero byte past the end. After a lexical error
 * the offending bytes stay in the token or are skipped, so the caller still receives a usable
 * sequence ending in kEnd.
 */
#include "msg/compiler/tokenizer.h"

#include <utility>

#include "core/strings/escaping.h"
#include "core/strings/str_cat.h"

namespace msg::compiler {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Tokenizer::Tokenizer(std::string_view input, ErrorFn error)
    : input_(input), error_(std::move(error)) {
  current_.begin = current_.end = Here();
}

void Tokenizer::Advance() {
  if (pos_ >= input_.size()) return;
  if (input_[pos_] == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  ++pos_;
}

void Tokenizer::SkipSpaceAndComments(std::vector<Comment>* comments) {
  while (pos_ < input_.size()) {
    char c = Peek();
    if (IsSpace(c)) {
      Advance();
    } else if (c == '/' && Peek(1) == '/') {
      Comment comment;
      comment.first_line = comment.last_line = line_;
      Advance();
      Advance();
      size_t start = pos_;
      while (pos_ < input_.size() && Peek() != '\n') Advance();
      // Both line numbers were taken before this step, so a line comment ends on the line it
      // starts on even though its text includes the newline.
      if (pos_ < input_.size()) Advance();  // the newline belongs to the comment
      comment.text.assign(input_.substr(start, pos_ - start));
      comments->push_back(std::move(comment));
    } else if (c == '/' && Peek(1) == '*') {
      Comment comment;
      comment.block = true;
      comment.first_line = line_;
      Position begin = Here();
      Advance();
      Advance();
      size_t start = pos_;
      while (pos_ < input_.size() && !(Peek() == '*' && Peek(1) == '/')) Advance();
      if (pos_ >= input_.size()) {
        error_(begin, "End-of-file inside block comment.");
        comment.text.assign(input_.substr(start));
      } else {
        comment.text.assign(input_.substr(start, pos_ - start));
        Advance();
        Advance();
      }
      comment.last_line = line_;
      // The casts matter where char is signed: a byte such as 0xC3 would otherwise be negative and
      // be reported as a control character. Bytes are reported one by one, so a two-byte UTF-8
      // character gives two errors. Strings and comments are not subject to this test.
      comments->push_back(std::move(comment));
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      error_(Here(), static_cast<unsigned char>(c) < 0x20
                         ? "Invalid control characters encountered in text."
                         : "Unexpected non-ASCII byte in text.");
      Advance();
    } else {
      return;
    }
  }
}

// Expects a digit, or a dot followed by a digit. For "1.5e-3f" it takes the digits, the fraction,
// the signed exponent and the suffix, and yields kFloat; "10f" is a float too, but in "0x1f" the f
// is a hex digit and the token stays an integer.
void Tokenizer::ScanNumber() {
  Position begin = Here();
  bool is_float = false;
  if (Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X')) {
    Advance();
    Advance();
    if (!IsHexDigit(Peek())) error_(begin, "\"0x\" must be followed by hex digits.");
    while (IsHexDigit(Peek())) Advance();
  } else {
    while (IsDigit(Peek())) Advance();
    if (Peek() == '.') {
      is_float = true;
      Advance();
      while (IsDigit(Peek())) Advance();
    }
    if (Peek() == 'e' || Peek() == 'E') {
      is_float = true;
      Advance();
      if (Peek() == '-' || Peek() == '+') Advance();
      if (!IsDigit(Peek())) error_(begin, "\"e\" must be followed by exponent.");
      while (IsDigit(Peek())) Advance();
    }
    if (Peek() == 'f' || Peek() == 'F') {
      is_float = true;
      Advance();
    }
  }
  // The rest of a run-on such as "12abc" or "1.2.3" is swallowed into the same token, so it gives
  // one error instead of a series of odd tokens.
  if (IsLetter(Peek()) || IsDigit(Peek()) || Peek() == '.') {
    error_(Here(), "Need space between number and identifier.");
    while (IsLetter(Peek()) || IsDigit(Peek()) || Peek() == '.') Advance();
  }
  current_.type = is_float ? TokenType::kFloat : TokenType::kInteger;
}

void Tokenizer::ScanString(char quote) {
  Position begin = Here();
  Advance();
  while (true) {
    char c = Peek();
    if (pos_ >= input_.size()) {
      error_(begin, "Unexpected end of string.");
      return;
    }
    // The newline is left unread, so scanning resumes cleanly on the next line.
    if (c == '\n') {
      error_(begin, "String literals cannot cross line boundaries.");
      return;
    }
    Advance();
    if (c == quote) return;
    // Skips the escaped byte so that \" does not end the string. An escaped newline is left for
    // the next round to report.
    if (c == '\\' && pos_ < input_.size() && Peek() != '\n') Advance();
  }
}

bool Tokenizer::Next() {
  // The old token must be saved before it is replaced. References obtained from current() show the
  // new token afterwards, while text views still point into the input.
  previous_ = std::move(current_);
  current_ = Token();
  // Comments at the end of the text end up on the kEnd token.
  SkipSpaceAndComments(&current_.comments_before);
  current_.begin = Here();
  current_.offset = pos_;
  if (pos_ >= input_.size()) {
    current_.type = TokenType::kEnd;
  } else {
    char c = Peek();
    if (IsLetter(c)) {
      while (IsLetter(Peek()) || IsDigit(Peek())) Advance();
      current_.type = TokenType::kIdentifier;
    } else if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)))) {
      ScanNumber();
    } else if (c == '"' || c == '\'') {
      current_.type = TokenType::kString;
      ScanString(c);
    } else {
      Advance();
      current_.type = TokenType::kSymbol;
    }
  }
  current_.end = Here();
  current_.end_offset = pos_;
  current_.text = input_.substr(current_.offset, pos_ - current_.offset);
  return current_.type != TokenType::kEnd;
}

bool Tokenizer::UnescapeString(std::string_view token_text, std::string* out) {
  // A lone quote is its own front and back, hence the size test; a string that lost its closing
  // quote fails the comparison.
  if (token_text.size() < 2 || token_text.back() != token_text.front()) return false;
  std::string piece;
  if (!core::CUnescape(token_text.substr(1, token_text.size() - 2), &piece)) return false;
  // Appends, so calls for successive tokens join their contents; on failure nothing has been
  // added.
  out->append(piece);
  return true;
}

}  // namespace msg::compiler
