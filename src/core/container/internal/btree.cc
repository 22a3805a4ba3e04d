/*
 * Logs a fatal message and ends the process when btree_map at() finds no such key.
 */
#include "core/container/internal/btree.h"

#include "core/base/internal/raw_logging.h"

namespace core {
namespace container_internal {

void ReportMissingBtreeKey() {
  RAW_LOG(FATAL, "Check %s failed: %s", "it != end()", "key not found in btree_map at()");
  __builtin_unreachable();
}

}  // namespace container_internal
}  // namespace core
