// The outcome of parsing a pattern: a code, the piece of pattern text it is about, and an owned
// copy of the pattern when the parser had to convert it (so that the piece stays valid).
//
// Not thread-safe; owned by one caller.
#ifndef REX_REGEXP_STATUS_H_
#define REX_REGEXP_STATUS_H_

#include <string>
#include <string_view>

namespace rex {

enum RegexpStatusCode : int {
  kStatusOk = 0,
  kStatusInternalError,
  kStatusBadEscape,
  kStatusBadCharClass,
  kStatusBadCharRange,
  kStatusMissingBracket,
  kStatusMissingParen,
  kStatusUnexpectedParen,
  kStatusTrailingBackslash,
  kStatusRepeatArgument,
  kStatusRepeatSize,
  kStatusRepeatOp,
  kStatusBadPerlOp,
  kStatusBadUTF8,
  kStatusBadNamedCapture,
};

// The texts of the codes, indexed by code.
extern const char* const kErrorStrings[15];

class RegexpStatus {
 public:
  RegexpStatus() = default;
  ~RegexpStatus() { delete tmp_; }
  RegexpStatus(const RegexpStatus&) = delete;
  RegexpStatus& operator=(const RegexpStatus&) = delete;

  void set_code(RegexpStatusCode code) { code_ = code; }
  void set_error_arg(std::string_view error_arg) { error_arg_ = error_arg; }
  // Takes ownership of `tmp`, freeing any text held before.
  void set_tmp(std::string* tmp) {
    delete tmp_;
    tmp_ = tmp;
  }

  RegexpStatusCode code() const { return code_; }
  std::string_view error_arg() const { return error_arg_; }
  bool ok() const { return code_ == kStatusOk; }

  // The code's text; with an error argument, the text, ": " and the argument.
  std::string Text() const;
  // The text of a code; codes outside the table read as kStatusInternalError.
  static std::string CodeText(RegexpStatusCode code);

 private:
  RegexpStatusCode code_ = kStatusOk;
  std::string_view error_arg_;
  std::string* tmp_ = nullptr;
};

}  // namespace rex

#endif  // REX_REGEXP_STATUS_H_
