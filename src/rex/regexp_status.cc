/*
 * Turns a status code into its text through a table indexed by the code's value, and appends the
 * piece of pattern concerned after a colon when one is set.
 */
#include "rex/regexp_status.h"

namespace rex {

// The order must follow RegexpStatusCode, because the code's value is the index:
// kStatusMissingBracket is 5 and selects "missing ]".
const char* const kErrorStrings[15] = {
    "no error",
    "unexpected error",
    "invalid escape sequence",
    "invalid character class",
    "invalid character class range",
    "missing ]",
    "missing )",
    "unexpected )",
    "trailing \\",
    "no argument for repetition operator",
    "invalid repetition size",
    "bad repetition operator",
    "invalid perl operator",
    "invalid UTF-8",
    "invalid named capture group",
};

std::string RegexpStatus::CodeText(RegexpStatusCode code) {
  constexpr int kCodes = sizeof(kErrorStrings) / sizeof(kErrorStrings[0]);
  const int index = static_cast<int>(code);
  if (index < 0 || index >= kCodes) return kErrorStrings[kStatusInternalError];
  return kErrorStrings[index];
}

std::string RegexpStatus::Text() const {
  std::string text = CodeText(code_);
  if (!error_arg_.empty()) {
    text.append(": ");
    text.append(error_arg_);
  }
  return text;
}

}  // namespace rex
