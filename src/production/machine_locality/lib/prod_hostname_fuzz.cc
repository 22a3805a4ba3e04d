// Fuzz target: the production host-name scanner and ProdHostname's accessors against a
// hand-written reader of the scheme in prod_hostname.h, and StripDomainAndPort.
//
// Input: the bytes are the name. The reader takes the scheme apart piece by piece (head, number,
// suffix, domain, port, each as long as it goes, which the scheme's character classes make
// unambiguous); the scanner must accept exactly the same names, give the same positions (0 for
// the absent parts) and leave the positions all 0 when it refuses; the accessors answer the
// pieces in lower case, the default domain without a domain part, and the header's errors.
// StripDomainAndPort keeps the name up to its first '.', ':' or white space.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/status/status.h"
#include "core/status/statusor.h"
#include "core/strings/escaping.h"
#include "production/machine_locality/lib/hostname.h"
#include "production/machine_locality/lib/prod_hostname.h"

namespace {

using production::machine_locality::DefaultProdDomain;
using production::machine_locality::ProdHostname;
using production::machine_locality::StripDomainAndPort;
using production::machine_locality::gen::ProdHostnameParser;
using production::machine_locality::gen::ProdHostnamePositions;

// Above kMaxNameBytes, so that inputs can also exercise the refusal of names that are too long.
constexpr size_t kProdHostnameFuzzMaxBytes = 40000;
// The scheme's limits are written out again here because the scanner keeps its own in an unnamed
// namespace; a change to the scheme has to be made in both places.
constexpr size_t kMaxNameBytes = 32767;
constexpr size_t kMinPlainHeadLetters = 3;
constexpr size_t kMinDashHeadLetters = 6;
constexpr size_t kMaxDashHeadLetters = 10;
constexpr size_t kPlainClusterLength = 2;
// Bounds the name printed in a failure message; the byte count is appended when the name is cut.
constexpr size_t kShownBytes = 200;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSuffixChar(char c) { return IsLetter(c) || IsDigit(c) || c == '-'; }
bool IsDomainChar(char c) { return IsSuffixChar(c) || c == '.'; }

// Same parts and same meaning of 0 as ProdHostnamePositions, but in size_t, so the reader does no
// narrowing of its own.
struct Pieces {
  size_t cluster_end = 0;
  size_t base_end = 0;
  size_t suffix_start = 0;
  size_t host_end = 0;
  size_t dot = 0;
  size_t colon = 0;
};

// Returns the first index at or after i whose character fails pred, or the size of s. A result
// equal to i means that nothing matched, which callers use to detect a missing piece.
template <typename Pred>
size_t Run(std::string_view s, size_t i, Pred pred) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

// "0" or [1-9][0-9]* at i: its end, or i when there is none.
size_t Number(std::string_view s, size_t i) {
  if (i >= s.size() || !IsDigit(s[i])) return i;
  // A leading "0" is a complete number. In "abc012" the number ends at 4, and the "1" left over
  // fits no later piece, so the final length check refuses the name.
  if (s[i] == '0') return i + 1;
  return Run(s, i, IsDigit);
}

// Moves i forward over one piece at a time. Required pieces return nullopt when they are missing,
// optional ones leave i where it is, and the name matches only if i ends at its size.
std::optional<Pieces> ReferenceParse(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameBytes) return std::nullopt;
  Pieces p;
  const size_t letters = Run(s, 0, IsLetter);
  size_t i = letters;
  // A "-" after a head of the wrong length falls through to the plain branch, where the number is
  // then looked for at the "-" and not found: "abc-12" is refused that way.
  if (i < s.size() && s[i] == '-' && letters >= kMinDashHeadLetters &&
      letters <= kMaxDashHeadLetters) {
    p.cluster_end = letters;
    const size_t more = Run(s, i + 1, IsLetter);
    // At least one letter must follow the "-", so "abcdef-12" is refused.
    if (more == i + 1) return std::nullopt;
    i = more;
  } else if (letters >= kMinPlainHeadLetters) {
    p.cluster_end = kPlainClusterLength;
  } else {
    return std::nullopt;
  }
  const size_t number_end = Number(s, i);
  if (number_end == i) return std::nullopt;
  // host_end starts out equal to base_end and moves on only if a suffix follows.
  i = p.base_end = p.host_end = number_end;
  if (i < s.size() && (IsLetter(s[i]) || s[i] == '-')) {
    p.suffix_start = i;
    i = p.host_end = Run(s, i, IsSuffixChar);
  }
  if (i < s.size() && s[i] == '.') {
    p.dot = i;
    // The domain may be empty, so unlike the number and the port it needs no check that Run
    // advanced.
    i = Run(s, i + 1, IsDomainChar);
  }
  if (i < s.size() && s[i] == ':') {
    p.colon = i;
    const size_t port_end = Number(s, i + 1);
    if (port_end == i + 1) return std::nullopt;
    i = port_end;
  }
  // Catches leftovers after the last piece: in "abc12:01" the port ends at 7 while the size is 8.
  if (i != s.size()) return std::nullopt;
  return p;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Renders a value in quotes and an error with its code and message, so one text comparison covers
// success, code and wording, and an error cannot pass for a value.
std::string StatusText(const core::StatusOr<std::string>& s) {
  if (s.ok()) return "\"" + core::CHexEscape(*s) + "\"";
  return "error " + std::to_string(static_cast<int>(s.status().code())) + " " +
         core::CHexEscape(s.status().message());
}
std::string OptionalText(const std::optional<std::string>& s) {
  return s.has_value() ? "\"" + core::CHexEscape(*s) + "\"" : "(none)";
}
// Gives the conditional expressions below a StatusOr operand, to which the error in their other
// branch can convert.
core::StatusOr<std::string> Ok(std::string s) { return s; }
core::StatusOr<std::string> Invalid(std::string_view name) {
  return core::InvalidArgumentError(std::string(name) + " is not a valid prod hostname");
}

// Both overloads must print the fields in the same order, since the scanner's offsets and the
// reader's are compared as this text.
std::string Describe(const ProdHostnamePositions& p) {
  return std::to_string(p.cluster_end) + " " + std::to_string(p.base_end) + " " +
         std::to_string(p.suffix_start) + " " + std::to_string(p.host_end) + " " +
         std::to_string(p.dot) + " " + std::to_string(p.colon);
}
std::string Describe(const Pieces& p) {
  return std::to_string(p.cluster_end) + " " + std::to_string(p.base_end) + " " +
         std::to_string(p.suffix_start) + " " + std::to_string(p.host_end) + " " +
         std::to_string(p.dot) + " " + std::to_string(p.colon);
}

std::string Shown(std::string_view s) {
  if (s.size() <= kShownBytes) return core::CHexEscape(s);
  return core::CHexEscape(s.substr(0, kShownBytes)) + "...(" + std::to_string(s.size()) + " bytes)";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kProdHostnameFuzzMaxBytes) return 0;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string shown = Shown(name);

  // The reader's verdict is computed first and is the expectation for both the raw scanner and the
  // accessors.
  const std::optional<Pieces> want = ReferenceParse(name);
  ProdHostnamePositions positions;
  positions.host_end = 1;  // must be cleared on refusal
  const bool ok = ProdHostnameParser::Parse(name, &positions);
  CHECK_EQ(ok, want.has_value()) << shown;
  // A refused name is compared with a default Pieces, so each of the six offsets has to be 0, not
  // just host_end.
  CHECK_EQ(Describe(positions), want.has_value() ? Describe(*want) : Describe(Pieces())) << shown;

  // Constructed for refused names too, since construction accepts any bytes and leaves the errors
  // to the accessors.
  const ProdHostname host(name);
  if (!want.has_value()) {
    CHECK_EQ(StatusText(host.Hostname()), StatusText(Invalid(name))) << shown;
    CHECK_EQ(StatusText(host.Basename()), StatusText(Invalid(name))) << shown;
    CHECK_EQ(StatusText(host.Cluster()), StatusText(Invalid(name))) << shown;
    CHECK_EQ(OptionalText(host.OptionalSuffix()), OptionalText(std::nullopt)) << shown;
    CHECK_EQ(OptionalText(host.OptionalDomain()), OptionalText(std::nullopt)) << shown;
    CHECK_EQ(StatusText(host.Suffix()), StatusText(core::NotFoundError("no suffix"))) << shown;
    CHECK_EQ(StatusText(host.Domain()), StatusText(core::NotFoundError("no domain name")))
        << shown;
  } else {
    const Pieces& p = *want;
    CHECK_EQ(StatusText(host.Cluster()), StatusText(Ok(Lower(name.substr(0, p.cluster_end)))))
        << shown;
    CHECK_EQ(StatusText(host.Basename()), StatusText(Ok(Lower(name.substr(0, p.base_end)))))
        << shown;
    CHECK_EQ(StatusText(host.Hostname()), StatusText(Ok(Lower(name.substr(0, p.host_end)))))
        << shown;
    std::optional<std::string> suffix;
    // 0 can stand for no suffix because a suffix comes after at least three letters and a digit.
    if (p.suffix_start != 0) {
      suffix = Lower(name.substr(p.suffix_start, p.host_end - p.suffix_start));
    }
    CHECK_EQ(OptionalText(host.OptionalSuffix()), OptionalText(suffix)) << shown;
    CHECK_EQ(StatusText(host.Suffix()),
             StatusText(suffix.has_value() ? Ok(*suffix) : core::NotFoundError("no suffix")))
        << shown;
    std::optional<std::string> domain;
    // Without a dot the default domain is expected; with a dot but an empty domain the optional
    // stays unset, as for "abc12." where dot is 5 and end is 6.
    if (p.dot == 0) {
      domain = std::string(DefaultProdDomain());
    } else {
      const size_t end = p.colon != 0 ? p.colon : name.size();
      if (end > p.dot + 1) domain = Lower(name.substr(p.dot + 1, end - p.dot - 1));
    }
    CHECK_EQ(OptionalText(host.OptionalDomain()), OptionalText(domain)) << shown;
    CHECK_EQ(StatusText(host.Domain()),
             StatusText(domain.has_value() ? Ok(*domain) : core::NotFoundError("no domain name")))
        << shown;
  }

  // This check runs for each name, whether or not it fits the scheme. With no separator, cut
  // reaches the size and the whole name is expected back.
  size_t cut = 0;
  while (cut < name.size() && name[cut] != '.' && name[cut] != ':' &&
         !isspace(static_cast<unsigned char>(name[cut]))) {
    ++cut;
  }
  CHECK_EQ(StripDomainAndPort(name), std::string(name.substr(0, cut))) << shown;
  return 0;
}
