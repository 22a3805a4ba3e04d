// Fuzz target: ParsePylonexRootLabels against a reader of the label flag syntax in
// root_labels.h.
//
// Input: the bytes are the flag's value. The reader goes over it once: a backslash makes the next
// byte literal (it is dropped before ',', ':' and '\', kept before any other byte and at the end),
// an unescaped ',' ends a declaration (empty ones are skipped), an unescaped ':' a field. A
// declaration needs exactly three fields, a known type and, for "int", a decimal int64 (white
// space around it and a sign allowed), for "bool", "true" or "false". Each good declaration
// replaces the value of the label of its name in place or is appended, a bad one is left out;
// the answer is whether every declaration was good (false for a value with no declaration).
// The same labels must come out over an empty list and over one that holds labels already.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "monitoring/pylonex/internal/root_labels.h"
#include "monitoring/pylonex/public/root_label.h"

namespace {

using monitoring::pylonex::PylonexRootLabel;
using monitoring::pylonex::PylonexRootLabels;

constexpr size_t kRootLabelsFuzzMaxBytes = 512;
constexpr size_t kDeclarationFields = 3;

std::vector<std::vector<std::string>> Declarations(std::string_view text) {
  std::vector<std::vector<std::string>> declarations;
  std::vector<std::string> fields(1);
  bool empty = true;
  auto finish = [&] {
    if (!empty) declarations.push_back(fields);
    fields.assign(1, std::string());
    empty = true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',') {
      finish();
      continue;
    }
    empty = false;
    if (c == ':') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      if (next != ',' && next != ':' && next != '\\') fields.back().push_back('\\');
      fields.back().push_back(next);
    } else {
      fields.back().push_back(c);
    }
  }
  finish();
  return declarations;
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
      label = PylonexRootLabel::String(fields[0], fields[2]);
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
  if (size > kRootLabelsFuzzMaxBytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text, {});
  Check(text, {PylonexRootLabel::String("a", "x"), PylonexRootLabel::Int64("b", 1),
               PylonexRootLabel("c", true)});
  return 0;
}
