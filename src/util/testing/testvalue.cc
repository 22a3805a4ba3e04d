#include "util/testing/testvalue.h"

#include <string>

#include "base/stack_trace_dump.h"
#include "core/container/flat_hash_map.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/synchronization/mutex.h"

namespace testing {
namespace testvalue {
namespace {

// Adjustments logged at INFO when verbose logging is off.
constexpr int kInfoLoggedAdjustments = 5;

using AdjusterMap = core::flat_hash_map<std::string, MapEntry*>;

// Never destroyed: values may be adjusted while the process exits.
core::Mutex& MapLock() {
  static core::Mutex* const mu = new core::Mutex;
  return *mu;
}
AdjusterMap* adjuster_map = nullptr;  // guarded by MapLock(); absent until a registration

}  // namespace

void InternalAdjust(std::string_view label, uint64_t type_id, void* value) {
  MapEntry* entry;
  {
    core::MutexLock lock(&MapLock());
    if (adjuster_map == nullptr) return;
    const auto it = adjuster_map->find(label);
    if (it == adjuster_map->end()) return;
    entry = it->second;
    ++entry->in_use;
  }
  if (VLOG_IS_ON(2)) {
    VLOG(2) << "adjusting value for " << label << ", " << base::CurrentStackTrace();
  } else if (VLOG_IS_ON(1)) {
    VLOG(1) << "adjusting value for " << label;
  } else {
    LOG_FIRST_N(INFO, kInfoLoggedAdjustments) << "adjusting value for " << label;
  }
  CHECK(entry->type_id == type_id) << "type mismatch for label " << label;
  entry->adjuster(value);

  core::MutexLock lock(&MapLock());
  --entry->in_use;
  if (!entry->registered && entry->in_use == 0) {
    if (entry->on_done) entry->on_done();
    delete entry;
  }
}

}  // namespace testvalue
}  // namespace testing
