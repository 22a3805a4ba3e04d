// Text forms of flag values.
//
// A type T can be the value type of a flag when two functions are found for it by
// argument-dependent lookup (in T's namespace):
//
//   bool CoreParseFlag(core::string_view text, T* dst, std::string* error);
//   std::string CoreUnparseFlag(const T& value);
//
// The parser leaves *dst alone on failure and may explain it in *error. This header provides the
// built-in types: bool, std::optional<bool>, int, long, unsigned long, double, std::string,
// std::vector<std::string> and core::LogSeverity. All functions are pure and thread-safe.
#ifndef CORE_FLAGS_MARSHALLING_H_
#define CORE_FLAGS_MARSHALLING_H_

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/log_severity.h"
#include "core/strings/string_view.h"

namespace core {
namespace flags_internal {

// Built-in parsers. Integers and booleans ignore surrounding ASCII white space; integers accept
// a 0x or 0X prefix for hexadecimal.
bool CoreParseFlag(string_view text, bool* dst, std::string* error);
bool CoreParseFlag(string_view text, int* dst, std::string* error);
bool CoreParseFlag(string_view text, long* dst, std::string* error);
bool CoreParseFlag(string_view text, unsigned long* dst, std::string* error);
bool CoreParseFlag(string_view text, double* dst, std::string* error);
bool CoreParseFlag(string_view text, std::string* dst, std::string* error);
bool CoreParseFlag(string_view text, std::vector<std::string>* dst, std::string* error);
// An optional bool: empty text (blanks aside) clears it, else the bool spellings.
bool CoreParseFlag(string_view text, std::optional<bool>* dst, std::string* error);

// Parses as int; the parser that other types reuse for their numeric forms.
bool InvokeParseFlag(string_view text, int* dst, std::string* error);

// Finds the parser of T: built-in, or by argument-dependent lookup.
template <typename T>
bool InvokeParseFlag(string_view text, T* dst, std::string* error) {
  return CoreParseFlag(text, dst, error);
}

// Built-in printers.
std::string Unparse(bool v);
std::string Unparse(int v);
std::string Unparse(long v);
std::string Unparse(unsigned long v);
std::string Unparse(double v);
std::string CoreUnparseFlag(string_view v);
std::string CoreUnparseFlag(const std::vector<std::string>& v);
// "" when unset, else "true" or "false".
std::string CoreUnparseFlag(const std::optional<bool>& v);

// "%.*g" with 15 digits, or 17 when 15 do not convert back to exactly the same finite value.
std::string UnparseFloatingPointVal(double v);

// Finds the printer of T: built-in, or by argument-dependent lookup.
template <typename T>
std::string Unparse(const T& v) {
  return CoreUnparseFlag(v);
}

}  // namespace flags_internal

// Severity names (info, warning, error, fatal, with or without a leading k, any case), dfatal
// (error), or any int.
bool CoreParseFlag(string_view text, LogSeverity* dst, std::string* error);
// The upper-case name of the four named severities, the number of any other.
std::string CoreUnparseFlag(LogSeverity v);

}  // namespace core

#endif  // CORE_FLAGS_MARSHALLING_H_
