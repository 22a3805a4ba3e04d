// The lexical scanner of schema text: identifiers, integers, floats, quoted strings and
// single-character symbols, with 1-based line and column of every token. Comments are skipped but
// kept (with their lines) so that the parser can attach them to the elements they document.
//
// The scanner never stops at an error: a bad character or an unterminated string or comment is
// reported through the error callback with its position and scanning goes on, so one run lists
// every lexical problem of a file. Not thread-safe; one scanner per text.
#ifndef MSG_COMPILER_TOKENIZER_H_
#define MSG_COMPILER_TOKENIZER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace msg::compiler {

// A place in a schema text. Lines and columns count from 1; a tab is one column.
struct Position {
  int line = 0;
  int column = 0;
};

enum class TokenType { kEnd, kIdentifier, kInteger, kFloat, kString, kSymbol };

// One comment between two tokens. `text` is what follows "//" up to and including the newline,
// or the inside of a block comment.
struct Comment {
  std::string text;
  int first_line = 0;
  int last_line = 0;
  bool block = false;
};

struct Token {
  TokenType type = TokenType::kEnd;
  std::string_view text;  // the token's bytes in the input (a string with its quotes)
  Position begin;
  Position end;       // just past the last byte
  size_t offset = 0;  // of the first byte in the input
  size_t end_offset = 0;
  // Comments between the previous token and this one, in order.
  std::vector<Comment> comments_before;
};

class Tokenizer {
 public:
  using ErrorFn = std::function<void(Position, std::string)>;

  // `input` must outlive the scanner and its tokens.
  Tokenizer(std::string_view input, ErrorFn error);

  const Token& current() const { return current_; }
  const Token& previous() const { return previous_; }
  // Moves to the next token; returns false once the end is reached.
  bool Next();

  std::string_view input() const { return input_; }

  // Decodes the escapes of a string token (quotes included in `token_text`); false on a bad
  // escape.
  static bool UnescapeString(std::string_view token_text, std::string* out);

 private:
  char Peek(size_t ahead = 0) const {
    return pos_ + ahead < input_.size() ? input_[pos_ + ahead] : '\0';
  }
  void Advance();
  Position Here() const { return {line_, column_}; }
  void SkipSpaceAndComments(std::vector<Comment>* comments);
  void ScanNumber();
  void ScanString(char quote);

  std::string_view input_;
  ErrorFn error_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
  Token current_;
  Token previous_;
};

}  // namespace msg::compiler

#endif  // MSG_COMPILER_TOKENIZER_H_
