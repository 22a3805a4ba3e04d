// The name of the machine the process runs on, for host labels and the like.
//
// The name comes from the machine-identity record that the production environment installs
// (kMachineIdentityPath, field fqdn), else from the kernel's host name resolved to its canonical
// name. It is computed on the first call and cached (ttm_cache.h); because a task can migrate to
// another machine while it runs, every read checks the migration count (where migration is
// enabled) and reloads after a migration. Never an error: a machine whose name cannot be found
// has the empty name. All functions are thread-safe; Hostname's reads take no lock.
#ifndef PRODUCTION_MACHINE_LOCALITY_LIB_HOSTNAME_H_
#define PRODUCTION_MACHINE_LOCALITY_LIB_HOSTNAME_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace production {
namespace machine_locality {

inline constexpr char kMachineIdentityPath[] = "/etc/vornelmachineidentity/live/machine_identity.pb";

// The cached host name, possibly empty.
std::string Hostname();

// `name` up to, not including, its first '.', ':' or white-space character.
std::string StripDomainAndPort(std::string_view name);

// One uncached look-up: the identity record's name, else the system's.
std::string InitHostname();

namespace internal {

// The record's fqdn, or "" (with a note on standard error) when the file is missing, unparsable
// or has none.
std::string QMIHostnameFromFile(std::string_view path);

// The host name that `get_name` (gethostname's contract) gives, resolved to its canonical name
// when it has no dot; "" when the task runs in a UTS namespace of its own (the kernel's name is
// then not the machine's) or `get_name` fails.
using GetNameFunction = std::function<int(char* buffer, size_t size)>;
std::string SystemHostname(const GetNameFunction& get_name);

}  // namespace internal
}  // namespace machine_locality
}  // namespace production

#endif  // PRODUCTION_MACHINE_LOCALITY_LIB_HOSTNAME_H_
