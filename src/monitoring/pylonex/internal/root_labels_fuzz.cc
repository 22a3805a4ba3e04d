// Fuzz target: ParsePylonexRootLabels against a reader of the label flag syntax in
// root_labels.h.
//
// Input: the bytes are the flag's value. The reader splits it at ',' (empty pieces skipped) and
// each piece at ':'; each split turns a backslash before its delimiter or before a backslash into
// that byte and keeps any other backslash, and a string value then drops the backslashes before
// ',' and ':'. A declaration needs exactly three fields, a known type and, for "int", a decimal
// int64 (white space around it and a sign allowed), for "bool", "true" or "false". Each good
// declaration replaces the value of the label of its name in place or is appended, a bad one is
// left out; the answer is whether every declaration was good (false for a value with no
// declaration). The same labels must come out over an empty list and over one that holds labels
// already.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "monitoring/pylonex/internal/root_labels.h"
#include "monitoring/pylonex/public/root_label.h"
#include "testing/fuzz_log.h"

namespace {

using monitoring::pylonex::PylonexRootLabel;
using monitoring::pylonex::PylonexRootLabels;

constexpr size_t kRootLabelsFuzzMaxBytes = 512;
constexpr size_t kDeclarationFields = 3;

// Splits at `delimiter`: a backslash before the delimiter or another backslash yields that byte,
// any other backslash stays (with the byte after it read as usual).
std::vector<std::string> SplitEscaped(std::string_view text, char delimiter) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == delimiter || text[i + 1] == '\\')) {
      pieces.back().push_back(text[++i]);
    } else if (c == delimiter) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

// The declarations: the text split at ',' with empty pieces dropped, each piece split at ':'.
// Each split resolves its own escapes, so a literal backslash is written once per level.
std::vector<std::vector<std::string>> Declarations(std::string_view text) {
  std::vector<std::vector<std::string>> declarations;
  for (const std::string& piece : SplitEscaped(text, ',')) {
    if (!piece.empty()) declarations.push_back(SplitEscaped(piece, ':'));
  }
  return declarations;
}

// A string value: backslashes before ',' and ':' are removed, others stay.
std::string UnescapeStringValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == ',' || text[i + 1] == ':')) {
      ++i;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (kLimit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

bool ReferenceParse(std::string_view text, PylonexRootLabels* labels) {
  if (text.empty()) return true;
  const std::vector<std::vector<std::string>> declarations = Declarations(text);
  if (declarations.empty()) return false;
  bool parsed = true;
  for (const std::vector<std::string>& fields : declarations) {
    if (fields.size() != kDeclarationFields) {
      parsed = false;
      continue;
    }
    PylonexRootLabel label;
    if (fields[1] == "int") {
      const std::optional<int64_t> value = ParseInt64(fields[2]);
      if (!value.has_value()) {
        parsed = false;
        continue;
      }
      label = PylonexRootLabel::Int64(fields[0], *value);
    } else if (fields[1] == "bool") {
      if (fields[2] != "true" && fields[2] != "false") {
        parsed = false;
        continue;
      }
      label = PylonexRootLabel(fields[0], fields[2] == "true");
    } else if (fields[1] == "string") {
      label = PylonexRootLabel::String(fields[0], UnescapeStringValue(fields[2]));
    } else {
      parsed = false;
      continue;
    }
    bool replaced = false;
    for (PylonexRootLabel& existing : *labels) {
      if (existing.name() == label.name()) {
        existing.set_value(label.value());
        replaced = true;
        break;
      }
    }
    if (!replaced) labels->push_back(label);
  }
  return parsed;
}

std::string Describe(const PylonexRootLabels& labels) {
  std::string s;
  for (const PylonexRootLabel& label : labels) {
    s += "\"" + core::CHexEscape(label.name()) + "\"=";
    if (label.is_string()) s += "\"" + core::CHexEscape(label.string_value()) + "\"";
    if (label.is_int64()) s += std::to_string(label.int64_value());
    if (label.is_bool()) s += label.bool_value() ? "true" : "false";
    if (label.is_invalid()) s += "(invalid)";
    s += " ";
  }
  return s;
}

void Check(std::string_view text, const PylonexRootLabels& base) {
  PylonexRootLabels want = base;
  const bool want_ok = ReferenceParse(text, &want);
  PylonexRootLabels got = base;
  const bool ok = monitoring::pylonex::internal::ParsePylonexRootLabels(text, &got);
  CHECK_EQ(ok, want_ok) << core::CHexEscape(text) << " over " << Describe(base);
  CHECK_EQ(Describe(got), Describe(want)) << core::CHexEscape(text) << " over " << Describe(base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser warns about every bad declaration.
  testing::QuietFuzzLog();
  if (size > kRootLabelsFuzzMaxBytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text, {});
  Check(text, {PylonexRootLabel::String("a", "x"), PylonexRootLabel::Int64("b", 1),
               PylonexRootLabel("c", true)});
  return 0;
}
