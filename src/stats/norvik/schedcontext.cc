#include "stats/norvik/schedcontext.h"

namespace stats_norvik {
namespace schedcontext {

const base::RequestPriority& DefaultRequestPriority() {
  static const base::RequestPriority* const priority = new base::RequestPriority(4, true);
  return *priority;
}

bool GetOutgoingVal(NorvikHandle handle, std::string* user, std::string* isolation_class,
                    std::pair<bool, base::RequestPriority>* priority) {
  // No tag set exists in this program, so no handle is valid: the invalid-handle answer, without
  // defaults filled in.
  handle.Reset();
  if (user != nullptr) user->clear();
  if (isolation_class != nullptr) isolation_class->clear();
  if (priority != nullptr) *priority = {false, DefaultRequestPriority()};
  return false;
}

NorvikHandle SetOutgoing(NorvikHandle handle, std::string_view, std::string_view,
                         std::string_view) {
  handle.Reset();
  return NorvikHandle();
}

}  // namespace schedcontext
}  // namespace stats_norvik
