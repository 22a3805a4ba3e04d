// Fuzz target: the metric and field name rules and the UTF-8 repair of field values, against a
// reference written from the header and the rules its tests pin down.
//
// The rules of the reference:
// - a URL-like name is a host, up to the first '/', and the path from there; the host is a legal
//   host name (labels of letters, digits and inner hyphens, the top one starting with a letter)
//   without capital letters and without a final dot; the path is one or more segments of '/' and
//   one or more of the bytes [A-Za-z0-9] and :!$%'()*+,-._ , where every '%' starts an escape of
//   two upper-case hexadecimal digits for an octet that may not appear as itself (not a letter,
//   digit or one of !$'()*+,-._);
// - a field name is not empty, has no ':', and is an identifier [A-Za-z_][A-Za-z0-9_]*, a
//   URL-like name or a '/' path that is URL-like below a fixed host;
// - a declaration passes when its name is legacy, (/[A-Za-z0-9_-]+)+, with identifier fields, or
//   URL-like with valid field names. Only declarations the reference passes are validated here
//   (a refused one ends the process).
// - a field value keeps its length and its well-formed characters; every byte that cannot start
//   one becomes '?'. Both repair functions agree.
//
// Input: the name up to the first NUL, then NUL-separated field names (at most kMaxFields); the
// name and each field are also repaired as field values.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "monitoring/pylonex/public/metric_name.h"
#include "testing/fuzz_log.h"

namespace {

namespace internal = monitoring::pylonex::internal;

constexpr size_t kMetricNameFuzzMaxBytes = 400;
constexpr size_t kMaxFields = 4;
constexpr size_t kMaxLabelBytes = 63;
constexpr std::string_view kFieldPathHost = "fieldpath.invalid";

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return IsLower(c) || IsUpper(c); }
bool IsAlnum(char c) { return IsLetter(c) || IsDigit(c); }
bool OneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

bool IsLiteralOctet(int octet) {
  const char c = static_cast<char>(octet);
  return octet < 0x80 && (IsAlnum(c) || OneOf(c, "!$'()*+,-._"));
}

bool IsPathByte(char c) { return IsAlnum(c) || OneOf(c, ":!$%'()*+,-._"); }

int UpperHex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReferenceHost(std::string_view host) {
  if (host.empty() || host.back() == '.') return false;
  std::string_view last;
  while (true) {
    const size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    for (char c : label) {
      if (!(IsLower(c) || IsDigit(c) || c == '-')) return false;
    }
    if (label.front() == '-' || label.back() == '-') return false;
    last = label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return IsLetter(last.front());
}

bool ReferencePath(std::string_view path) {
  if (path.empty()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size()) return false;
    const int high = UpperHex(path[i + 1]), low = UpperHex(path[i + 2]);
    if (high < 0 || low < 0 || IsLiteralOctet(high * 16 + low)) return false;
  }
  // Segments: every '/' is followed by at least one path byte.
  if (path[0] != '/') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') {
      if (i + 1 == path.size() || path[i + 1] == '/') return false;
    } else if (!IsPathByte(path[i])) {
      return false;
    }
  }
  return true;
}

bool ReferenceUrlLike(std::string_view name) {
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  return ReferenceHost(name.substr(0, slash)) && ReferencePath(name.substr(slash));
}

bool ReferenceLegacy(std::string_view name) {
  if (name.empty() || name[0] != '/' || name.back() == '/') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '/') {
      if (i > 0 && name[i - 1] == '/') return false;
    } else if (!IsAlnum(name[i]) && name[i] != '_' && name[i] != '-') {
      return false;
    }
  }
  return true;
}

bool ReferenceIdentifier(std::string_view name) {
  if (name.empty() || !(IsLetter(name[0]) || name[0] == '_')) return false;
  for (char c : name) {
    if (!IsAlnum(c) && c != '_') return false;
  }
  return true;
}

bool ReferenceFieldName(std::string_view name) {
  if (name.empty() || OneOf(':', name)) return false;
  if (ReferenceIdentifier(name) || ReferenceUrlLike(name)) return true;
  return name[0] == '/' && ReferenceUrlLike(std::string(kFieldPathHost) + std::string(name));
}

// The length of the well-formed UTF-8 character at the start of `s`, or 0.
size_t WellFormedLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;
  if (b(0) >= 0xC2 && b(0) <= 0xDF) {
    length = 2;
  } else if (b(0) >= 0xE0 && b(0) <= 0xEF) {
    length = 3;
    if (b(0) == 0xE0) low = 0xA0;
    if (b(0) == 0xED) high = 0x9F;
  } else if (b(0) >= 0xF0 && b(0) <= 0xF4) {
    length = 4;
    if (b(0) == 0xF0) low = 0x90;
    if (b(0) == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length || b(1) < low || b(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return length;
}

std::string ReferenceRepair(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const size_t n = WellFormedLength(s);
    out += n == 0 ? std::string_view("?") : s.substr(0, n);
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

void CheckRepair(std::string_view value) {
  const std::string expected = ReferenceRepair(value);
  const std::string corrected = internal::ValidateAndCorrectUTF8String(std::string(value));
  CHECK(corrected == expected) << "\"" << core::CHexEscape(value) << "\" repaired to \""
                               << core::CHexEscape(corrected) << "\", the reference \""
                               << core::CHexEscape(expected) << "\"";
  // The copy goes into a block of exactly the value's size.
  const std::unique_ptr<char[]> buffer(new char[value.size()]);
  const std::string_view copied = internal::CopyAndValidateString(value, buffer.get());
  CHECK(copied.data() == buffer.get() && copied == expected)
      << "\"" << core::CHexEscape(value) << "\" copied as \"" << core::CHexEscape(copied) << "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMetricNameFuzzMaxBytes) return 0;
  // The repairs log one ERROR line each; the fuzzer's output has no use for them.
  testing::QuietFuzzLog();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string name(input.substr(0, nul));
  std::vector<std::string> fields;
  for (size_t start = nul; start != std::string_view::npos && fields.size() < kMaxFields;) {
    const size_t next = input.find('\0', start + 1);
    fields.emplace_back(input.substr(start + 1, next == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : next - start - 1));
    start = next;
  }

  const bool url_like = internal::IsValidURLLikeName(name, false);
  CHECK_EQ(url_like, ReferenceUrlLike(name)) << "URL-like \"" << core::CHexEscape(name) << "\"";
  bool passes = !name.empty() && (name[0] == '/' ? ReferenceLegacy(name) : url_like);
  const bool legacy = !name.empty() && name[0] == '/';
  for (const std::string& field : fields) {
    const bool valid = monitoring::pylonex::IsValidFieldName(field);
    CHECK_EQ(valid, ReferenceFieldName(field)) << "field \"" << core::CHexEscape(field) << "\"";
    passes = passes && (legacy ? ReferenceIdentifier(field) : valid);
  }
  // A declaration the reference passes must not end the process.
  if (passes) internal::ValidateMetricNameAndFields(name, fields, "metric_name_fuzz.cc", 1);

  CheckRepair(name);
  for (const std::string& field : fields) CheckRepair(field);
  return 0;
}
