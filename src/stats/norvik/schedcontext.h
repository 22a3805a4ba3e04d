// Moving a request's sched context between its tag handle and the file layer's CIDs.
//
// The tag sets themselves are not part of this program: the library is never enabled
// (common/enable.h), no handle is valid, and the readers and writers take their disabled paths.
// Reading yields empty parts and the default request priority flagged as absent; writing yields a
// null handle. Thread-safe.
#ifndef STATS_NORVIK_SCHEDCONTEXT_H_
#define STATS_NORVIK_SCHEDCONTEXT_H_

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
// absent); the null handle while the library is disabled.
NorvikHandle SetOutgoing(NorvikHandle handle, std::string_view user,
                         std::string_view isolation_class, std::string_view service_class);

}  // namespace schedcontext
}  // namespace stats_norvik

#endif  // STATS_NORVIK_SCHEDCONTEXT_H_
