/*
 * Decides which metric and field names are acceptable and repairs text field values that are not
 * valid UTF-8. ValidateMetricNameAndFields splits on the first character: a leading '/' selects
 * the legacy rules, anything else the URL-like ones, and a broken rule ends the process through
 * CHECK. The name predicates only return a verdict, and IsValidFieldName builds on
 * IsValidURLLikeName. Bad field values, unlike bad names, are logged and corrected so that the
 * program goes on.
 */
#include "monitoring/pylonex/public/metric_name.h"

#include <string>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/escaping.h"
#include "monitoring/pylonex/public/root.h"
#include "util/net/hostname_syntax.h"
#include "util/utf8/internal/unilib.h"

namespace monitoring {
namespace pylonex {

// Defined once here, so that each type has a single address across the program, which comparison
// by address depends on.
const char FieldType::kStringType[] = "string";
const char FieldType::kBoolType[] = "bool";
const char FieldType::kIntType[] = "int";

MetricName::MetricName(const char* name)
    : name_(name), metric_sets_{Root::GetDefault()->metric_set()} {}

MetricName::MetricName(std::string_view name, MetricSet* metric_set)
    : name_(name), metric_sets_{CHECK_NOTNULL(metric_set)} {}

// The legacy data is cloned, since a unique_ptr cannot be shared; the metric set pointers are
// copied, so both names refer to the same sets.
MetricName::MetricName(const MetricName& other)
    : name_(other.name_),
      metric_sets_(other.metric_sets_),
      legacy_data_(other.legacy_data_ ? std::make_unique<LegacyVarzData>(*other.legacy_data_)
                                      : nullptr) {}

MetricName::~MetricName() = default;

namespace {

// Field names that start with '/' are checked as paths below this host.
constexpr std::string_view kFieldPathPlaceholderHost = "fieldpath.invalid";

constexpr std::string_view kLegacyMetricNameChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/_-";
constexpr std::string_view kFieldNameStartChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
constexpr std::string_view kFieldNameChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Lower-case digits give -1, which is why "%2f" is refused while "%2F" yields 2 * 16 + 15 = 47.
int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Octets that a URL path must write as a percent escape.
bool OctetNeedsEscaping(int octet) {
  return octet <= 0x20 || octet >= 0x7F || octet == 0x22 || octet == 0x23 || octet == 0x25 ||
         octet == 0x26 || octet == 0x2F || (octet >= 0x3A && octet <= 0x40) ||
         (octet >= 0x5B && octet <= 0x5E) || octet == 0x60 || (octet >= 0x7B && octet <= 0x7E);
}

// '%' passes here on its own; IsValidURLLikeName checks the two digits after it separately.
bool IsUrlPathChar(char c) {
  if (IsAsciiAlnum(c)) return true;
  switch (c) {
    case ':': case '!': case '$': case '%': case '\'': case '(': case ')': case '*':
    case '+': case ',': case '-': case '.': case '_':
      return true;
    default:
      return false;
  }
}

// Catches an empty component at the end ("/a/") or in the middle ("/a//b").
bool IsMissingComponentForMetricName(std::string_view name) {
  return (!name.empty() && name.back() == '/') || name.find("//") != std::string_view::npos;
}

bool HasInvalidCharacterForMetricName(std::string_view name) {
  return name.find_first_not_of(kLegacyMetricNameChars) != std::string_view::npos;
}

// (/[A-Za-z0-9-_]+)+, or URL-like.
bool IsValidMetricName(std::string_view name) {
  bool matches = !name.empty();
  size_t i = 0;
  while (matches && i < name.size()) {
    if (name[i] != '/') {
      matches = false;
      break;
    }
    // Stops at the next '/' or at a character outside the set; in the second case the next round
    // fails because that character is not '/'.
    size_t j = i + 1;
    while (j < name.size() && (IsAsciiAlnum(name[j]) || name[j] == '-' || name[j] == '_')) ++j;
    if (j == i + 1) matches = false;
    i = j;
  }
  // For a name starting with '/', the URL-like alternative cannot succeed, because its host part
  // would be empty.
  return matches || internal::IsValidURLLikeName(name, false);
}

bool HasInvalidStartForFieldName(std::string_view fieldname) {
  return fieldname.empty() || kFieldNameStartChars.find(fieldname[0]) == std::string_view::npos;
}

bool HasInvalidCharacterForFieldName(std::string_view fieldname) {
  return fieldname.find_first_not_of(kFieldNameChars) != std::string_view::npos;
}

bool IsIdentifier(std::string_view fieldname) {
  return !HasInvalidStartForFieldName(fieldname) && !HasInvalidCharacterForFieldName(fieldname);
}

}  // namespace

bool IsValidFieldName(std::string_view fieldname) {
  if (fieldname.empty()) return false;
  // Must precede the URL-like test, whose paths allow ':'. Without it "ex.com/a:b" would pass as a
  // field name.
  if (fieldname.find(':') != std::string_view::npos) return false;
  if (IsIdentifier(fieldname)) return true;
  if (internal::IsValidURLLikeName(fieldname, false)) return true;
  // A path has no host of its own, so one is put in front: "/p/q" is checked as
  // "fieldpath.invalid/p/q". A name such as "a-b", neither identifier nor path, ends here.
  if (fieldname[0] != '/') return false;
  std::string below_host(kFieldPathPlaceholderHost);
  below_host.append(fieldname);
  return internal::IsValidURLLikeName(below_host, false);
}

namespace internal {

// Splits at the first '/', which stays with the path: "ex.com/a" gives host "ex.com" and path
// "/a". Host rules run first, then the escapes, then the segments.
bool IsValidURLLikeName(std::string_view name, bool /*unused*/) {
  const size_t slash = name.find('/');
  if (name.empty() || slash == std::string_view::npos) return false;
  const std::string_view host = name.substr(0, slash);
  const std::string_view path = name.substr(slash);
  if (host.empty() || !HostName::IsLegalRFC2396HostName(host.data(), host.size())) return false;
  // Capitals are refused apart from the host syntax check, so "Ex.com/a" fails where "ex.com/a"
  // passes.
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  if (host.back() == '.') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    // Both digits must lie inside the path. In "/%2" the '%' is at index 1 and the size is 3, so 1
    // + 2 >= 3 refuses it.
    if (i + 2 >= path.size()) return false;
    const int high = UpperHexValue(path[i + 1]);
    const int low = UpperHexValue(path[i + 2]);
    if (high < 0 || low < 0) return false;
    // An escape is accepted only for an octet that needs one: "%20" (32, a space) passes, "%41"
    // (65, the letter 'A') does not.
    if (!OctetNeedsEscaping(high * 16 + low)) return false;
  }
  // One or more segments, each '/' and one or more path characters.
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '/') return false;
    size_t j = i + 1;
    while (j < path.size() && IsUrlPathChar(path[j])) ++j;
    // No character after the '/' means an empty segment, as in "ex.com/" or "ex.com//a".
    if (j == i + 1) return false;
    i = j;
  }
  return true;
}

// Returns normally only if every rule holds. The order of the checks decides which message a name
// with several faults gets, and the tests compare these messages, including the text of the
// checked expressions.
void ValidateMetricNameAndFields(const std::string& metric_name,
                                 const std::vector<std::string>& fields, std::string_view file,
                                 int line) {
  // The check texts read as the metric's own accessor.
  const auto name = [&metric_name]() -> const std::string& { return metric_name; };
  // The only message that gives file and line, as an empty name could not tell the reader which
  // metric is meant.
  CHECK(!name().empty()) << "Metric names may not be empty; " << "metric defined at " << file
                       << ":" << line << " has empty name";
  if (name()[0] == '/') {
    CHECK(!IsMissingComponentForMetricName(name()))
        << ": Invalid metric name: '" << name() << "': "
        << "Legacy metric names must not omit component between or after " << "slashes.";
    CHECK(!HasInvalidCharacterForMetricName(name()))
        << ": Invalid metric name: '" << name() << "': " << "Legacy metric names must be composed of "
        << "alphanumeric characters, _, -, or /.";
    CHECK(IsValidMetricName(name())) << ": Invalid metric name: '" << name() << "': "
                                   << "Legacy metric names must conform to "
                                   << "(/[A-Za-z0-9-_]+)+";
    // Fields of a legacy metric must be identifiers, which is narrower than IsValidFieldName:
    // "/p/q" is refused under "/a" but accepted under "ex.com/a".
    for (const std::string& fieldname : fields) {
      const std::string& field = fieldname;
      CHECK(!HasInvalidStartForFieldName(fieldname))
          << ": Invalid field name: '" << field << "' for metric: '" << name() << "': "
          << "Legacy field names must start with an alphabetical character " << "or _.";
      CHECK(!HasInvalidCharacterForFieldName(fieldname))
          << ": Invalid field name: '" << field << "' for metric: '" << name() << "': "
          << "Legacy field names must be composed of alphanumeric characters " << "or _.";
      CHECK(IsValidFieldName(fieldname))
          << ": Invalid field name: '" << field << "' for metric: '" << name() << "': "
          << "Legacy field names must conform to " << "[A-Za-z_][A-Za-z0-9_]*";
    }
    // A legacy name must not reach the check below, which refuses every name with a leading '/'.
    return;
  }
  CHECK(IsValidURLLikeName(name(), false)) << ": Invalid metric name: '" << name() << "'";
  for (const std::string& fieldname : fields) {
    CHECK(IsValidFieldName(fieldname))
        << ": Invalid field name: '" << fieldname << "' for metric: '" << name() << "'";
  }
}

namespace {

void ReportInvalidUtf8Field(std::string_view s) {
  // The value is escaped because it holds bytes that are not valid text; byte 0xFF appears as
  // \377.
  LOG(ERROR) << "Metric fields must be valid UTF-8 strings: '" << core::CEscape(s) << "'";
}

}  // namespace

std::string_view CopyAndValidateString(std::string_view s, char* buffer) {
  // Copies before validating, since the result has to live in the buffer either way and the repair
  // then works in place. The returned view is usable only as long as the buffer is.
  std::copy(s.begin(), s.end(), buffer);
  if (UniLib::IsStructurallyValid(s.data(), s.size())) return std::string_view(buffer, s.size());
  ReportInvalidUtf8Field(s);
  const size_t string_size =
      UniLib::CoerceToStructurallyValid(buffer, s.size(), '?', buffer, s.size());
  CHECK(string_size <= s.size());
  return std::string_view(buffer, string_size);
}

std::string ValidateAndCorrectUTF8String(std::string s) {
  if (UniLib::IsStructurallyValid(s.data(), s.size())) return s;
  ReportInvalidUtf8Field(s);
  const int string_size = static_cast<int>(s.size());
  // The repair itself runs inside this check. One '?' replaces one byte, so the length must stay
  // the same: the four bytes 'a', 'b', 0xFF, 'c' become "ab?c". An empty string is valid and has
  // already been returned, so front() has a character to refer to.
  CHECK(string_size == UniLib::CoerceToStructurallyValid(&s.front(), string_size, '?',
                                                         &s.front(), string_size));
  return s;
}

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring
