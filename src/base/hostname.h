// The machine's short host name: the name the kernel reports, without the production domain
// suffix. Computed once on first use; thread-safe; the text lives for the life of the process.
#ifndef BASE_HOSTNAME_H_
#define BASE_HOSTNAME_H_

#include <string>
#include <string_view>

const char* Hostname();

namespace base_internal_hostname {

// The production domain removed from host names (16 characters, beginning with a dot).
inline constexpr std::string_view kProductionDomainSuffix = ".prod.vornel.net";
// The second production domain; hosts in either are production hosts.
inline constexpr std::string_view kSecondProductionDomainSuffix = ".prodx.vornel.net";
// The corporate domain: a host "<name>.<campus>.corp.vornel.com" names its three-character campus.
inline constexpr std::string_view kCorporateDomainSuffix = ".corp.vornel.com";
// The corporate workstation domain.
inline constexpr std::string_view kWorkstationDomainSuffix = ".desk.vornel.com";
// The campus of corporate hosts whose name carries none.
inline constexpr std::string_view kDefaultCampus = "vhq";

// `name` cut at its first dot when the text from that dot on is the production domain suffix.
std::string ShortenHostname(std::string name);

}  // namespace base_internal_hostname

#endif  // BASE_HOSTNAME_H_
