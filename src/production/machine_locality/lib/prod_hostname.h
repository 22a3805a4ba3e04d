// ProdHostname takes a host name apart by the naming scheme of production machines:
//
//   name   = head number [suffix] ["." domain] [":" port]
//   head   = 3 or more letters (the cluster is the first two), or 6 to 10 letters "-" letters
//            (the cluster is the text before the "-")
//   number = "0" | [1-9][0-9]*          suffix = [A-Za-z-][A-Za-z0-9-]*
//   domain = [A-Za-z0-9.-]*             port   = "0" | [1-9][0-9]*
//
// Letters are ASCII in either case; the whole input (1 to 32767 bytes) must match. The accessors
// answer in lower case. A name outside the scheme is no error at construction: the three prefix
// accessors then give INVALID_ARGUMENT "<name> is not a valid prod hostname" and the optional
// parts none.
//
// Constructing one whose suffix is "-", an optional "u" and four or more hexadecimal digits
// reports the name to the host-name usage monitor when that is installed (userspace_monitor.h).
// A ProdHostname is immutable and may be read from any thread.
#ifndef PRODUCTION_MACHINE_LOCALITY_LIB_PROD_HOSTNAME_H_
#define PRODUCTION_MACHINE_LOCALITY_LIB_PROD_HOSTNAME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status/statusor.h"

namespace production {
namespace machine_locality {

namespace gen {

// Offsets into a parsed name; 0 marks a part that is absent.
struct ProdHostnamePositions {
  int16_t cluster_end = 0;   // end of the cluster
  int16_t base_end = 0;      // end of the number
  int16_t suffix_start = 0;  // end of the number, when a suffix follows
  int16_t host_end = 0;      // end of the suffix, or of the number without one
  int16_t dot = 0;           // the "." before the domain
  int16_t colon = 0;         // the ":" before the port
};

// The scheme's deterministic table-driven scanner.
class ProdHostnameParser {
 public:
  // Whether the whole of `name` matches; fills *positions when it does and leaves it all 0
  // otherwise.
  static bool Parse(std::string_view name, ProdHostnamePositions* positions);
};

}  // namespace gen

class ProdHostname {
 public:
  explicit ProdHostname(std::string_view name);

  // Head, number and suffix.
  core::StatusOr<std::string> Hostname() const;
  // Head and number.
  core::StatusOr<std::string> Basename() const;
  core::StatusOr<std::string> Cluster() const;
  // The suffix with its leading letter or "-"; NOT_FOUND "no suffix" when there is none.
  std::optional<std::string> OptionalSuffix() const;
  core::StatusOr<std::string> Suffix() const;
  // The domain; the default production domain when the name has no domain part; none when the
  // name did not parse or its domain is empty (NOT_FOUND "no domain name").
  std::optional<std::string> OptionalDomain() const;
  core::StatusOr<std::string> Domain() const;

 private:
  core::StatusOr<std::string> Prefix(int32_t end) const;
  std::string Lower(int32_t begin, int32_t end) const;
  bool Parsed() const { return host_end_ != 0; }
  void MaybeReportUsage() const;

  const std::string text_;
  int32_t cluster_end_ = 0;
  int32_t base_end_ = 0;
  int32_t suffix_start_ = 0;
  int32_t host_end_ = 0;
  int32_t dot_ = 0;
  int32_t colon_ = 0;
};

// The domain of names without a domain part (the production domain, without a leading dot).
std::string_view DefaultProdDomain();

}  // namespace machine_locality
}  // namespace production

#endif  // PRODUCTION_MACHINE_LOCALITY_LIB_PROD_HOSTNAME_H_
