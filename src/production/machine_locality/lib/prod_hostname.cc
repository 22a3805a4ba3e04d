/*
 * Scans a host name once with a table built at compile time, keeps the offsets of its parts, and
 * cuts lower-cased pieces out of the stored text on request. The constructor copies the offsets
 * only after a successful scan, so an offset left at 0 tells later calls that the name was refused
 * or the part is absent. The usage report reads those offsets and therefore runs last in
 * construction. The three prefix accessors differ only in the end offset they pass to a shared
 * helper; Suffix and Domain turn an empty optional into an error.
 */
#include "production/machine_locality/lib/prod_hostname.h"

#include <array>
#include <cstddef>

#include "base/hostname.h"
#include "core/status/status.h"
#include "production/machine_locality/lib/userspace_monitor.h"
#include "thread/callback.h"

namespace production {
namespace machine_locality {
namespace gen {
namespace {

// States of the scanner. kHead0 + k has read k head letters (k up to 10); kHeadMany eleven or
// more.
enum State : uint8_t {
  kDead = 0,
  kHead0 = 1,
  kHeadMany = 12,
  kAfterDash = 13,
  kDashLetters = 14,
  // Numbers after a dashed head have their own states so that entering kNumber or kZero can set
  // the two-letter cluster without overwriting a cluster end found at the "-".
  kDashNumber = 15,  // number after a head with "-", starting 1-9
  kDashZero = 16,    // the number "0" after a head with "-"
  kNumber = 17,      // number after a plain head, starting 1-9
  kZero = 18,        // the number "0" after a plain head
  kSuffix = 19,
  kDomain = 20,
  kAfterColon = 21,
  kPort = 22,  // starting 1-9
  kPortZero = 23,
  kNumStates = 24,
};

constexpr int kMinPlainHeadLetters = 3;
constexpr int kMinDashHeadLetters = 6;
constexpr int kMaxDashHeadLetters = 10;
constexpr int kPlainClusterLength = 2;
// The largest int16_t, so that even the end offset of an accepted name fits the position fields.
constexpr size_t kMaxNameBytes = 32767;

using Table = std::array<std::array<uint8_t, 256>, kNumStates>;

constexpr bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Value-initialisation fills the table with kDead, so each transition not set below refuses the
// name.
constexpr Table MakeTable() {
  Table t{};
  for (int c = 0; c < 256; ++c) {
    for (int s = kHead0; s < kHeadMany; ++s) {
      const int letters = s - kHead0;
      if (IsLetter(c)) t[s][c] = static_cast<uint8_t>(s + 1);
      // The letter count is encoded in the state: after "abcdef" the state is kHead0 + 6 and "-"
      // is allowed, after "abcde" it is not. kHeadMany has no "-" entry, which refuses dashed
      // heads of eleven letters or more.
      if (c == '-' && letters >= kMinDashHeadLetters && letters <= kMaxDashHeadLetters) {
        t[s][c] = kAfterDash;
      }
      if (IsDigit(c) && letters >= kMinPlainHeadLetters) t[s][c] = c == '0' ? kZero : kNumber;
    }
    if (IsLetter(c)) t[kHeadMany][c] = kHeadMany;
    if (IsDigit(c)) t[kHeadMany][c] = c == '0' ? kZero : kNumber;
    if (IsLetter(c)) t[kAfterDash][c] = kDashLetters;
    if (IsLetter(c)) t[kDashLetters][c] = kDashLetters;
    if (IsDigit(c)) t[kDashLetters][c] = c == '0' ? kDashZero : kDashNumber;
    if (IsDigit(c)) t[kDashNumber][c] = kDashNumber;
    if (IsDigit(c)) t[kNumber][c] = kNumber;
    // A digit after kZero or kDashZero has no entry, which is what refuses leading zeros such as
    // "abc012".
    for (int s : {kDashNumber, kDashZero, kNumber, kZero, kSuffix}) {
      if (IsLetter(c) || c == '-') t[s][c] = kSuffix;
      if (c == '.') t[s][c] = kDomain;
      if (c == ':') t[s][c] = kAfterColon;
    }
    if (IsDigit(c)) t[kSuffix][c] = kSuffix;
    if (IsLetter(c) || IsDigit(c) || c == '-' || c == '.') t[kDomain][c] = kDomain;
    if (c == ':') t[kDomain][c] = kAfterColon;
    if (IsDigit(c)) t[kAfterColon][c] = c == '0' ? kPortZero : kPort;
    if (IsDigit(c)) t[kPort][c] = kPort;
  }
  return t;
}

constexpr Table kTable = MakeTable();

// These range tests depend on the numeric order of the State values; keep the number states
// adjacent and kSuffix and kDomain right after them.
constexpr bool InNumber(int s) { return s >= kDashNumber && s <= kZero; }
constexpr bool Accepting(int s) {
  return (s >= kDashNumber && s <= kDomain) || s == kPort || s == kPortZero;
}

}  // namespace

bool ProdHostnameParser::Parse(std::string_view name, ProdHostnamePositions* positions) {
  *positions = ProdHostnamePositions();
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  ProdHostnamePositions p;
  int state = kHead0;
  for (size_t i = 0; i < name.size(); ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    const int next = kTable[state][static_cast<unsigned char>(name[i])];
    if (next == kDead) return false;
    const auto at = static_cast<int16_t>(i);
    // Offsets are recorded only when the state changes. For "abc12-foo.domain:8080" the "1" sets
    // cluster_end to 2, the "-" sets base_end and suffix_start to 5, the "." sets host_end and dot
    // to 9, and the ":" sets colon to 16.
    if (next != state) {
      if (next == kAfterDash) p.cluster_end = at;
      if (next == kNumber || next == kZero) p.cluster_end = kPlainClusterLength;
      if (InNumber(state)) {
        p.base_end = at;
        p.host_end = at;
        if (next == kSuffix) p.suffix_start = at;
      }
      if (state == kSuffix) p.host_end = at;
      if (next == kDomain) p.dot = at;
      if (next == kAfterColon) p.colon = at;
    }
    state = next;
  }
  // Ending in kAfterColon is refused ("abc12:"), while ending in kDomain right after the "." is
  // accepted ("abc12.").
  if (!Accepting(state)) return false;
  const auto end = static_cast<int16_t>(name.size());
  // A number or suffix that runs to the end of the name never leaves its state in the loop, so its
  // end is set here.
  if (InNumber(state)) p.base_end = p.host_end = end;
  if (state == kSuffix) p.host_end = end;
  *positions = p;
  return true;
}

}  // namespace gen

namespace {

constexpr char kNotValid[] = " is not a valid prod hostname";
constexpr int kMinReportedHexDigits = 4;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string_view DefaultProdDomain() {
  return base_internal_hostname::kProductionDomainSuffix.substr(1);
}

ProdHostname::ProdHostname(std::string_view name) : text_(name) {
  gen::ProdHostnamePositions p;
  if (!gen::ProdHostnameParser::Parse(text_, &p)) return;
  cluster_end_ = p.cluster_end;
  base_end_ = p.base_end;
  suffix_start_ = p.suffix_start;
  host_end_ = p.host_end;
  dot_ = p.dot;
  colon_ = p.colon;
  MaybeReportUsage();
}

// For "abc12-u1a2b" the suffix starts at 5, the "u" moves i to 7 and host_end_ is 11, leaving
// exactly four hexadecimal digits, so the hook runs. It receives the whole name in its original
// case, including any domain and port.
void ProdHostname::MaybeReportUsage() const {
  if (suffix_start_ == 0 || text_[suffix_start_] != '-') return;
  Callback1<std::string_view>* hook = GetMonitorHook();
  if (hook == nullptr) return;
  int32_t i = suffix_start_ + 1;
  if (i < host_end_ && (text_[i] == 'u' || text_[i] == 'U')) ++i;
  if (host_end_ - i < kMinReportedHexDigits) return;
  for (int32_t j = i; j < host_end_; ++j) {
    if (!IsHex(text_[j])) return;
  }
  hook->Run(text_);
}

std::string ProdHostname::Lower(int32_t begin, int32_t end) const {
  std::string out = text_.substr(begin, end - begin);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

core::StatusOr<std::string> ProdHostname::Prefix(int32_t end) const {
  // Each accepted name has non-zero cluster, base and host ends, so 0 here can only mean that the
  // scan refused it.
  if (end == 0) return core::InvalidArgumentError(text_ + kNotValid);
  return Lower(0, end);
}

core::StatusOr<std::string> ProdHostname::Hostname() const { return Prefix(host_end_); }
core::StatusOr<std::string> ProdHostname::Basename() const { return Prefix(base_end_); }
core::StatusOr<std::string> ProdHostname::Cluster() const { return Prefix(cluster_end_); }

std::optional<std::string> ProdHostname::OptionalSuffix() const {
  if (suffix_start_ == 0) return std::nullopt;
  const int32_t end = dot_ != 0 ? dot_ : colon_ != 0 ? colon_ : static_cast<int32_t>(text_.size());
  return Lower(suffix_start_, end);
}

core::StatusOr<std::string> ProdHostname::Suffix() const {
  std::optional<std::string> suffix = OptionalSuffix();
  if (!suffix.has_value()) return core::NotFoundError("no suffix");
  return *std::move(suffix);
}

std::optional<std::string> ProdHostname::OptionalDomain() const {
  if (!Parsed()) return std::nullopt;
  if (dot_ == 0) return std::string(DefaultProdDomain());
  const int32_t end = colon_ != 0 ? colon_ : static_cast<int32_t>(text_.size());
  // "abc12." and "abc12.:5" have a dot but nothing after it; they answer none rather than the
  // default domain.
  if (end == dot_ + 1) return std::nullopt;
  return Lower(dot_ + 1, end);
}

core::StatusOr<std::string> ProdHostname::Domain() const {
  std::optional<std::string> domain = OptionalDomain();
  if (!domain.has_value()) return core::NotFoundError("no domain name");
  return *std::move(domain);
}

}  // namespace machine_locality
}  // namespace production
