/*
 * Describes the running process as root labels and as a spatial container and element. The host
 * name is the main source: IsCorp and IsProd classify it, and both HostnameForLabelOf and
 * ContainerAndElementOf build on that answer. GetStandardRootLabels combines it with the user, the
 * program name, the tesk task, the environment read by IsKestrane and the container name. The
 * three Is... functions write their outputs only when they return true, so a caller may preset a
 * value and find it unchanged after a false.
 */
#include "monitoring/pylonex/internal/standard_labels.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/commandlineflags.h"
#include "base/hostname.h"
#include "base/nsscache.h"
#include "core/log/log.h"
#include "core/strings/numbers.h"
#include "production/machine_locality/lib/hostname.h"
#include "production/machine_locality/lib/prod_hostname.h"
#include "rex/rex.h"
#include "tesk/teskletlib/teskletinfo.h"
#include "tesk/utils/container.h"
#include "vurevured/tracing/internal/global_process_id.h"

namespace monitoring {
namespace pylonex {
namespace internal {
namespace {

using production::machine_locality::ProdHostname;

// The container names that ContainerAndElementOf writes. Each one tells a reader how to take the
// element beside it: a campus, a cluster or a bare host name.
constexpr char kCorpSiteContainer[] = "corp_site";
constexpr char kClusterContainer[] = "cluster";
constexpr char kUnknownIpContainer[] = "unknown-ip";

// The host name with a three-character campus before the corporate domain; group 1 is the campus.
const Rex& CorpCampusPattern() {
  // Built on the first call and kept for the life of the process. The object is never deleted, so
  // no destructor runs at exit while another thread may still be matching.
  static const Rex* const pattern = [] {
    std::string text = ".+\\.([^.]{3})";
    for (char c : base_internal_hostname::kCorporateDomainSuffix) {
      // A bare dot in a regular expression matches any character, so each dot of the suffix gets a
      // backslash: a suffix ".a.b" becomes "\.a\.b".
      if (c == '.') text += '\\';
      text += c;
    }
    return new Rex(text);
  }();
  return *pattern;
}

// Keeps an unset variable (nullopt) apart from one set to the empty string. The value is copied
// because a later setenv or unsetenv may invalidate the pointer from getenv.
std::optional<std::string> KestraneEnvValue(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Needs both an exact match of the parsed domain and a cluster that can be parsed from the name;
// "abc12.prod.vornel.net" gives "ab". A name that fails either test is not a production host.
bool IsProd(std::string_view hostname, std::string* cluster) {
  const ProdHostname prod(hostname);
  const std::optional<std::string> domain = prod.OptionalDomain();
  if (!domain.has_value()) return false;
  // substr(1) drops the first character of the suffix constants, because the parsed domain is
  // compared without a leading dot.
  if (*domain != base_internal_hostname::kProductionDomainSuffix.substr(1) &&
      *domain != base_internal_hostname::kSecondProductionDomainSuffix.substr(1)) {
    return false;
  }
  core::StatusOr<std::string> prod_cluster = prod.Cluster();
  if (!prod_cluster.ok()) return false;
  *cluster = *std::move(prod_cluster);
  return true;
}

// Tries the campus pattern first and falls back to the plain domain suffixes.
// "a.b.zrh.corp.vornel.com" gives "zrh", while "x.nyca.corp.vornel.com" fails the three-character
// group and gets the default campus.
bool IsCorp(std::string_view hostname, std::string* campus) {
  std::string found;
  const Rex::Arg arg(&found);
  const Rex::Arg* args[] = {&arg};
  if (Rex::FullMatchN(hostname, CorpCampusPattern(), args, 1)) {
    *campus = found;
    return true;
  }
  // This test must come after the pattern: a name with a campus also ends with the corporate
  // suffix and would otherwise get the default campus.
  if (hostname.ends_with(base_internal_hostname::kCorporateDomainSuffix) ||
      hostname.ends_with(base_internal_hostname::kWorkstationDomainSuffix)) {
    *campus = std::string(base_internal_hostname::kDefaultCampus);
    return true;
  }
  return false;
}

// Zone, service, servertype and port are required, plus a metro or a cluster. Each return of false
// comes before the first write, so the outputs are filled completely or not at all.
bool IsKestrane(std::string* zone, std::string* service, std::string* servertype, int64_t* port,
                std::string* metro, std::string* cluster) {
  const std::optional<std::string> zone_env = KestraneEnvValue("KESTRANE_ZONE");
  const std::optional<std::string> service_env = KestraneEnvValue("KESTRANE_SERVICE");
  const std::optional<std::string> servertype_env = KestraneEnvValue("KESTRANE_SERVERTYPE");
  const std::optional<std::string> port_env = KestraneEnvValue("KESTRANE_PORT");
  const std::optional<std::string> metro_env = KestraneEnvValue("KESTRANE_METRO");
  const std::optional<std::string> cluster_env = KestraneEnvValue("KESTRANE_CLUSTER");
  if (!zone_env || !service_env || !servertype_env || !port_env) return false;
  int64_t port_value;
  // The whole text must be a decimal number: "80x" is refused rather than read as 80.
  if (!core::numbers_internal::safe_strto64_base(*port_env, &port_value, 10)) {
    LOG(INFO) << "[pylonex] Invalid kestrane port in environment: '" << *port_env << "'";
    return false;
  }
  // Presence decides here, not content. When both variables are set, the cluster is ignored and
  // its output keeps the caller's value.
  if (metro_env) {
    if (metro != nullptr) *metro = *metro_env;
  } else if (cluster_env) {
    if (cluster != nullptr) *cluster = *cluster_env;
  } else {
    LOG(INFO) << "[pylonex] Kestrane environment did not have cluster or metro.";
    return false;
  }
  if (zone != nullptr) *zone = *zone_env;
  if (service != nullptr) *service = *service_env;
  if (servertype != nullptr) *servertype = *servertype_env;
  if (port != nullptr) *port = port_value;
  return true;
}

// Names outside production pass through unchanged, domain included. Production names lose their
// domain, and an address-family suffix goes too: "abc12-v6.prod.vornel.net" becomes "abc12".
std::string HostnameForLabelOf(const std::string& hostname) {
  std::string cluster;
  if (!IsProd(hostname, &cluster)) return hostname;
  const ProdHostname prod(hostname);
  const std::optional<std::string> suffix = prod.OptionalSuffix();
  const bool by_base_name = !suffix.has_value() || *suffix == "-v4" || *suffix == "-v6";
  const core::StatusOr<std::string> result = by_base_name ? prod.Basename() : prod.Hostname();
  // Other suffixes stay in the label: "abc12switch" is expected and silent, "abc12zz" is kept but
  // logged. Reading *suffix is valid because by_base_name is true whenever there is no suffix.
  if (!by_base_name && *suffix != "switch") {
    LOG(WARNING) << "Unexpected hostname suffix for " << (result.ok() ? *result : hostname)
                 << ": " << *suffix;
  }
  // If the name cannot be rebuilt from its parts, the label falls back to the full input.
  return result.ok() ? *result : hostname;
}

std::string HostnameForLabel() {
  return HostnameForLabelOf(production::machine_locality::Hostname());
}

// Appends without clearing, in a fixed order that the tests compare. Sources that yield nothing
// are skipped, except the program name, which becomes an empty string when null.
void GetStandardRootLabels(PylonexRootLabels* labels) {
  labels->push_back(PylonexRootLabel::Int64(
      kGlobalProcessIdLabel, static_cast<int64_t>(vurevured::tracing::GetGlobalProcessId())));
  labels->push_back(PylonexRootLabel::String(kHostnameLabel, HostnameForLabel()));
  labels->push_back(PylonexRootLabel::String(kUnixUsernameLabel, MyUserName()));
  const char* program = base::ProgramInvocationShortName();
  labels->push_back(
      PylonexRootLabel::String(kUnixBinaryBasenameLabel, program == nullptr ? "" : program));
  if (tesk::TeskletInfo::RunningUnderTesklet()) {
    std::string user, job;
    int task_index = 0;
    // The four tesk labels stand or fall together: without the task info even the cell is left
    // out, and only the warning tells of it.
    if (tesk::TeskletInfo::GetTaskInfo(&user, &job, &task_index)) {
      labels->push_back(PylonexRootLabel::String(kTeskCellLabel, tesk::TeskletInfo::TeskCell()));
      labels->push_back(PylonexRootLabel::String(kTeskUserLabel, user));
      labels->push_back(PylonexRootLabel::String(kTeskJobLabel, job));
      labels->push_back(PylonexRootLabel::Int64(kTeskTaskNumLabel, task_index));
    } else {
      LOG(WARNING) << "[pylonex] Unable to get tesk task info for this tesk "
                   << "task.";
    }
  }
  const std::string hostname = production::machine_locality::Hostname();
  std::string campus;
  if (IsCorp(hostname, &campus)) {
    labels->push_back(PylonexRootLabel::String(kCorpCampusLabel, campus));
  }
  std::string cluster;
  if (IsProd(hostname, &cluster)) {
    labels->push_back(PylonexRootLabel::String(kProdClusterLabel, cluster));
  }
  std::string zone, service, servertype, metro, kestrane_cluster;
  int64_t port = 0;
  // IsKestrane fills just one of metro and kestrane_cluster. Both start empty, so the emptiness
  // tests below pick the label to add.
  if (IsKestrane(&zone, &service, &servertype, &port, &metro, &kestrane_cluster)) {
    labels->push_back(PylonexRootLabel::String(kKestraneZoneLabel, zone));
    labels->push_back(PylonexRootLabel::String(kKestraneServiceLabel, service));
    labels->push_back(PylonexRootLabel::String(kKestraneServertypeLabel, servertype));
    labels->push_back(PylonexRootLabel::Int64(kKestranePortLabel, port));
    if (!metro.empty()) labels->push_back(PylonexRootLabel::String(kKestraneMetroLabel, metro));
    if (!kestrane_cluster.empty()) {
      labels->push_back(PylonexRootLabel::String(kKestraneClusterLabel, kestrane_cluster));
    }
  }
  // The unique_ptr takes ownership of the returned string; a null result means no container label.
  std::unique_ptr<std::string> container(tesk::utils::GetContainerNameFromProc());
  if (container != nullptr) labels->push_back(PylonexRootLabel::String(kContainerName, *container));
}

// Writes both outputs on every path. The corporate test goes first, so it would win for a name
// that satisfied both tests.
void ContainerAndElementOf(const std::string& hostname, std::string* container,
                           std::string* element) {
  std::string campus;
  if (IsCorp(hostname, &campus)) {
    *container = kCorpSiteContainer;
    *element = campus;
    return;
  }
  std::string cluster;
  if (IsProd(hostname, &cluster)) {
    *container = kClusterContainer;
    *element = cluster;
    return;
  }
  // The fallback keeps only the host part: "web-1.example.com:8080" gives the element "web-1".
  LOG(INFO) << "[pylonex] Unparseable hostname: " << hostname;
  *container = kUnknownIpContainer;
  *element = production::machine_locality::StripDomainAndPort(hostname);
}

void GetContainerAndElement(std::string* container, std::string* element) {
  ContainerAndElementOf(production::machine_locality::Hostname(), container, element);
}

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring
