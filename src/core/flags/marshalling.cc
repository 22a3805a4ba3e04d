/*
 * Converts flag values to and from text for the built-in types and for log severities. Parsing
 * enters through InvokeParseFlag, which reaches a CoreParseFlag overload chosen by the type of the
 * destination and gets success back as a bool. Printing enters through Unparse, which formats
 * simple values itself and hands other types to a CoreUnparseFlag overload. The severity pair sits
 * in the outer namespace and borrows the int parser and printer of the inner one.
 */
#include "core/flags/marshalling.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/strings/ascii.h"
#include "core/strings/match.h"
#include "core/strings/numbers.h"
#include "core/strings/str_format.h"
#include "core/strings/str_split.h"

namespace core {
namespace flags_internal {
namespace {

// Base 16 when the trimmed text starts with 0x or 0X; a sign in front means base 10.
int NumericBase(string_view text) {
  // The size test comes first so that text[1] is not read past the end. "0x1F" gives 16 and "010"
  // gives 10; "-0x10" gives 10 too, so the number parser meets the x as a bad digit and refuses
  // the text.
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
}

template <typename T>
std::string UnparseInteger(T v) {
  // A 64-bit integer takes at most 20 characters, sign included, so 32 leaves room for a
  // terminator.
  char buf[32];
  char* end = numbers_internal::FastIntToBuffer(v, buf);
  return std::string(buf, static_cast<size_t>(end - buf));
}

}  // namespace

bool CoreParseFlag(string_view text, bool* dst, std::string*) {
  static constexpr const char* kNames[][2] = {
      {"1", "0"}, {"t", "f"}, {"true", "false"}, {"y", "n"}, {"yes", "no"}};
  text = StripAsciiWhitespace(text);
  for (const auto& pair : kNames) {
    if (EqualsIgnoreCase(text, pair[0])) {
      *dst = true;
      return true;
    }
    if (EqualsIgnoreCase(text, pair[1])) {
      *dst = false;
      return true;
    }
  }
  return false;
}

bool CoreParseFlag(string_view text, std::optional<bool>* dst, std::string* error) {
  if (StripAsciiWhitespace(text).empty()) {
    dst->reset();
    return true;
  }
  bool value;
  // Parsing into a local keeps *dst as it was when the text is refused.
  if (!CoreParseFlag(text, &value, error)) return false;
  *dst = value;
  return true;
}

bool CoreParseFlag(string_view text, int* dst, std::string*) {
  text = StripAsciiWhitespace(text);
  int32_t v;
  if (!numbers_internal::safe_strto32_base(text, &v, NumericBase(text))) return false;
  *dst = v;
  return true;
}

bool CoreParseFlag(string_view text, long* dst, std::string*) {
  text = StripAsciiWhitespace(text);
  int64_t v;
  if (!numbers_internal::safe_strto64_base(text, &v, NumericBase(text))) return false;
  *dst = v;
  return true;
}

bool CoreParseFlag(string_view text, unsigned long* dst, std::string*) {
  text = StripAsciiWhitespace(text);
  uint64_t v;
  if (!numbers_internal::safe_strtou64_base(text, &v, NumericBase(text))) return false;
  *dst = v;
  return true;
}

bool CoreParseFlag(string_view text, double* dst, std::string*) {
  return SimpleAtod(text, dst);
}

bool CoreParseFlag(string_view text, std::string* dst, std::string*) {
  dst->assign(text.data(), text.size());
  return true;
}

bool CoreParseFlag(string_view text, std::vector<std::string>* dst, std::string*) {
  // Empty text means a list with no items, not a list holding one empty string.
  if (text.empty()) {
    dst->clear();
    return true;
  }
  std::vector<std::string> items = StrSplit(text, ',', AllowEmpty());
  *dst = std::move(items);
  return true;
}

bool InvokeParseFlag(string_view text, int* dst, std::string* error) {
  return CoreParseFlag(text, dst, error);
}

std::string Unparse(bool v) { return v ? "true" : "false"; }

std::string CoreUnparseFlag(const std::optional<bool>& v) {
  return v.has_value() ? Unparse(*v) : std::string();
}
std::string Unparse(int v) { return UnparseInteger(static_cast<int32_t>(v)); }
std::string Unparse(long v) { return UnparseInteger(static_cast<int64_t>(v)); }
std::string Unparse(unsigned long v) { return UnparseInteger(static_cast<uint64_t>(v)); }
std::string Unparse(double v) { return UnparseFloatingPointVal(v); }

std::string UnparseFloatingPointVal(double v) {
  constexpr int kShortPrecision = 15;
  constexpr int kRoundTripPrecision = 17;
  std::string text = StrFormat("%.*g", kShortPrecision, v);
  double back;
  // NaN never equals itself, so without the finite test it would be formatted a second time. For
  // 1.0 / 3 the 15-digit text reads back as a different double, so 17 digits are used; 0.1 reads
  // back exactly and stays short.
  if (std::isfinite(v) && !(SimpleAtod(text, &back) && back == v)) {
    text = StrFormat("%.*g", kRoundTripPrecision, v);
  }
  return text;
}

std::string CoreUnparseFlag(string_view v) { return std::string(v); }

std::string CoreUnparseFlag(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    out += v[i];
  }
  return out;
}

}  // namespace flags_internal

bool CoreParseFlag(string_view text, LogSeverity* dst, std::string* error) {
  text = StripAsciiWhitespace(text);
  if (text.empty()) {
    *error = "no value provided";
    return false;
  }
  // Matched before a leading k is dropped, because the second spelling is compared with its k.
  if (EqualsIgnoreCase(text, "dfatal") || EqualsIgnoreCase(text, "klogdebugfatal")) {
    *dst = LogSeverity::kError;
    return true;
  }
  // At most one k is dropped: "K3" becomes "3" and is read as a number, while "kkinfo" becomes
  // "kinfo" and is refused.
  if (text[0] == 'k' || text[0] == 'K') text.remove_prefix(1);
  static constexpr struct {
    const char* name;
    LogSeverity severity;
  } kNames[] = {{"info", LogSeverity::kInfo},
                {"warning", LogSeverity::kWarning},
                {"error", LogSeverity::kError},
                {"fatal", LogSeverity::kFatal}};
  for (const auto& entry : kNames) {
    if (EqualsIgnoreCase(text, entry.name)) {
      *dst = entry.severity;
      return true;
    }
  }
  int number;
  // The number is not checked against the named severities, so "7" is stored as severity 7.
  if (flags_internal::InvokeParseFlag(text, &number, error)) {
    *dst = static_cast<LogSeverity>(number);
    return true;
  }
  *error = "only integers, core::LogSeverity enumerators, and DFATAL are accepted";
  return false;
}

std::string CoreUnparseFlag(LogSeverity v) {
  // A value that normalisation would change has no name of its own; it is printed as a number,
  // which the parser reads back.
  if (v == NormalizeLogSeverity(v)) return LogSeverityName(v);
  return flags_internal::Unparse(static_cast<int>(v));
}

}  // namespace core
