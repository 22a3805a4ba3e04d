// The standard labels of the default root, taken from the host: global process id, host name,
// user, program name, the cluster task, the corporate campus or production cluster that the host
// name reveals, the supervisor's placement and the container; and the spatial container and
// element of every root. Missing sources give missing labels; nothing here stops the process.
//
// The functions keep no state and may run on any thread.
#ifndef MONITORING_PYLONEX_INTERNAL_STANDARD_LABELS_H_
#define MONITORING_PYLONEX_INTERNAL_STANDARD_LABELS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "monitoring/pylonex/public/root_label.h"

namespace monitoring {
namespace pylonex {

inline constexpr char kGlobalProcessIdLabel[] = "global_pid";
inline constexpr char kHostnameLabel[] = "hostname";
inline constexpr char kUnixUsernameLabel[] = "unix_user";
inline constexpr char kUnixBinaryBasenameLabel[] = "binary_name";
inline constexpr char kTeskCellLabel[] = "tesk_cell";
inline constexpr char kTeskUserLabel[] = "tesk_user";
inline constexpr char kTeskJobLabel[] = "tesk_job";
inline constexpr char kTeskTaskNumLabel[] = "tesk_task_num";
inline constexpr char kCorpCampusLabel[] = "corp_campus";
inline constexpr char kProdClusterLabel[] = "cluster";
inline constexpr char kKestraneZoneLabel[] = "kestrane_zone";
inline constexpr char kKestraneServiceLabel[] = "kestrane_service";
inline constexpr char kKestraneServertypeLabel[] = "kestrane_servertype";
inline constexpr char kKestranePortLabel[] = "kestrane_port";
inline constexpr char kKestraneMetroLabel[] = "kestrane_metro";
inline constexpr char kKestraneClusterLabel[] = "kestrane_cluster";
inline constexpr char kContainerName[] = "container_name";

namespace internal {

// Appends the standard labels of this process to *labels.
void GetStandardRootLabels(PylonexRootLabels* labels);

// The text of the "hostname" label: the machine's host name, a production host by its base name.
std::string HostnameForLabel();
// The same for the host name `hostname`.
std::string HostnameForLabelOf(const std::string& hostname);

// Whether `hostname` is in a production domain; writes its cluster to *cluster.
bool IsProd(std::string_view hostname, std::string* cluster);
// Whether `hostname` is a corporate host; writes its campus (or the default campus) to *campus.
bool IsCorp(std::string_view hostname, std::string* campus);
// Whether the process runs under the Kestrane supervisor; fills the non-null outputs. Only one of
// metro and cluster is written: the metro when both are set.
bool IsKestrane(std::string* zone, std::string* service, std::string* servertype, int64_t* port,
                std::string* metro, std::string* cluster);

// The spatial container and element of this process.
void GetContainerAndElement(std::string* container, std::string* element);
// The same for the host name `hostname`.
void ContainerAndElementOf(const std::string& hostname, std::string* container,
                           std::string* element);

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_INTERNAL_STANDARD_LABELS_H_
