// Moving a request's sched context (user, isolation class, service class) between its tag set,
// where the three parts live in the "cid" tag as user "+" isolation class "+" service class, and
// the file layer's CIDs.
//
// While the library is disabled (common/enable.h: always, in this program) no handle is valid:
// reading yields empty parts and the default request priority flagged as absent, and writing
// yields a null handle. Thread-safe.
#ifndef STATS_NORVIK_SCHEDCONTEXT_H_
#define STATS_NORVIK_SCHEDCONTEXT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "stats/norvik/handle.h"
#include "thread/priority.h"

namespace stats_norvik {
namespace schedcontext {

// The default request priority: class 4, critical (token "user"); made once, never freed.
const base::RequestPriority& DefaultRequestPriority();

// Reads the "cid" tag of `handle`: its user and isolation class, and the request priority of its
// service class as (known, priority). False when the handle is not valid. Releases the handle.
bool GetOutgoingVal(NorvikHandle handle, std::string* user, std::string* isolation_class,
                    std::pair<bool, base::RequestPriority>* priority);

// A handle whose "cid" tag holds the given parts (a part with a null character pointer counts as
// absent and keeps what the tag holds); the null handle while the library is disabled.
NorvikHandle SetOutgoing(NorvikHandle handle, std::string_view user,
                         std::string_view isolation_class, std::string_view service_class);

// The common body of the readers: the parts of the tag `key` of a valid handle (with
// `fill_defaults`, a missing user becomes the caller and a missing service class "latency"); for
// an invalid handle, the defaults (the process's user and "latency" with `fill_defaults`, else
// empty) and false. Outputs that are null are skipped.
bool GetCIDValImpl(const NorvikHandle& handle, std::string_view key, bool fill_defaults,
                   std::string* user, std::string* isolation_class, std::string* service_class,
                   std::pair<bool, base::RequestPriority>* priority);

}  // namespace schedcontext

// A handle whose tag `key` holds the given parts: "cid" becomes a CID entry; any other key holds
// the encoded parts, absent ones taken from the tag "schedc". The null handle while disabled.
NorvikHandle ComposeSchedContextHandle(const NorvikHandle& handle, std::string_view key,
                                       std::optional<std::string_view> user,
                                       std::optional<std::string_view> isolation_class,
                                       std::optional<std::string_view> service_class);

}  // namespace stats_norvik

#endif  // STATS_NORVIK_SCHEDCONTEXT_H_
