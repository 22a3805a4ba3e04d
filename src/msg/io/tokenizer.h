// The lexical scanner of the message text format. A Tokenizer reads a ZeroCopyInputStream buffer
// by buffer and cuts it into identifiers, integers, floats, quoted strings, one-character symbols
// and (on request) whitespace runs, skipping comments and counting zero-based lines and columns.
// Lexical errors go to an ErrorCollector and scanning goes on. The static functions turn the text
// of integer, float and string tokens into values.
//
// A tokenizer is used by one thread at a time; the static functions are pure.
#ifndef MSG_IO_TOKENIZER_H_
#define MSG_IO_TOKENIZER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace msg::io {

class ZeroCopyInputStream;

// Receives the messages of a scanner or parser; lines and columns are zero-based. Implementations
// override RecordError and RecordWarning; by default these forward to the older AddError and
// AddWarning, of which AddError must then be overridden.
class ErrorCollector {
 public:
  ErrorCollector() = default;
  ErrorCollector(const ErrorCollector&) = delete;
  ErrorCollector& operator=(const ErrorCollector&) = delete;
  virtual ~ErrorCollector();

  virtual void RecordError(int line, int column, std::string_view message);
  virtual void RecordWarning(int line, int column, std::string_view message);
  // Ends the process unless overridden.
  virtual void AddError(int line, int column, const std::string& message);
  virtual void AddWarning(int line, int column, const std::string& message);
};

class Tokenizer {
 public:
  enum TokenType {
    kTokenStart = 0,       // before the first Next
    kTokenEnd = 1,         // end of input (empty text)
    kTokenIdentifier = 2,  // letters, digits and underscores, not starting with a digit
    kTokenInteger = 3,     // decimal, octal (leading 0) or hexadecimal (0x) integer
    kTokenFloat = 4,       // a number with a point, an exponent or an accepted f suffix
    kTokenString = 5,      // a single- or double-quoted string, quotes and escapes kept
    kTokenSymbol = 6,      // any other single character
    kTokenWhitespace = 7,  // a whitespace run, only while whitespace is reported
  };

  struct Token {
    TokenType type = kTokenStart;
    std::string text;  // the source characters as written
    int line = 0;
    int column = 0;
    int end_column = 0;  // just past the last character
  };

  enum CommentStyle {
    kSlashCommentStyle = 0,  // "//" to the end of the line and "/* ... */"
    kHashCommentStyle = 1,   // "#" to the end of the line
  };

  // Both are borrowed and must outlive the tokenizer.
  Tokenizer(ZeroCopyInputStream* input, ErrorCollector* error_collector);
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  // Hands the unread bytes of the current buffer back to the stream.
  ~Tokenizer();

  // Moves the current token to the previous one and reads the next; false at end of input.
  bool Next();
  const Token& current() const { return current_; }
  const Token& previous() const { return previous_; }

  // Settings, to be changed before the first Next (except whitespace reporting).
  void set_float_suffix_allowed(bool value) { float_suffix_allowed_ = value; }
  void set_comment_style(CommentStyle style) { comment_style_ = style; }
  void set_number_needs_space(bool value) { number_needs_space_ = value; }
  void set_strings_may_span_lines(bool value) { strings_may_span_lines_ = value; }
  void set_report_whitespace(bool value) { report_whitespace_ = value; }
  bool report_whitespace() const { return report_whitespace_; }

  // The value of an integer token (decimal, 0-led octal or 0x hexadecimal); false when a digit
  // does not belong to the base or the value overflows or exceeds `max_value`.
  static bool ParseInteger(std::string_view text, uint64_t max_value, uint64_t* output);
  // The value of a float token (an exponent without digits and an f suffix are accepted).
  static double ParseFloat(std::string_view text);
  // Appends the unescaped contents of a string token, quotes included in `text`.
  static void ParseStringAppend(std::string_view text, std::string* output);
  // True for a non-empty text of letters, digits and underscores not starting with a digit.
  static bool IsIdentifier(std::string_view text);

 private:
  enum CommentKind { kLineComment, kBlockComment, kSlashNotComment, kNoComment };

  void NextChar();
  void Refresh();
  void RecordTo(std::string* target);
  void StopRecording();
  void StartToken();
  void EndToken();
  void AddError(std::string_view message);
  template <typename CharClass>
  bool LookingAt() const;
  template <typename CharClass>
  bool TryConsumeOne();
  template <typename CharClass>
  void ConsumeZeroOrMore();
  bool TryConsume(char c);

  void ConsumeString(char delimiter);
  TokenType ConsumeNumber(bool started_with_zero, bool started_with_dot);
  void ConsumeLineComment();
  void ConsumeBlockComment();
  CommentKind TryConsumeCommentStart();

  Token current_;
  Token previous_;
  ZeroCopyInputStream* input_;
  ErrorCollector* error_collector_;

  char current_char_ = '\0';  // NUL after end of input
  const char* buffer_ = nullptr;
  int buffer_size_ = 0;
  int buffer_pos_ = 0;
  bool read_error_ = false;  // the stream is exhausted
  int line_ = 0;
  int column_ = 0;
  std::string* record_target_ = nullptr;
  int record_start_ = -1;

  bool float_suffix_allowed_ = false;
  CommentStyle comment_style_ = kSlashCommentStyle;
  bool number_needs_space_ = true;
  bool strings_may_span_lines_ = false;
  bool report_whitespace_ = false;
};

}  // namespace msg::io

#endif  // MSG_IO_TOKENIZER_H_
