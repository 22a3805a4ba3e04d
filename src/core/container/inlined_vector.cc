/*
 * Ends the process with a fatal log message giving the position and the size when at() is out of
 * range.
 */
#include "core/container/inlined_vector.h"

#include "core/base/internal/raw_logging.h"

namespace core {
namespace inlined_vector_internal {

void ReportOutOfRange(size_t pos, size_t size) {
  RAW_LOG(FATAL, "Check %s failed: InlinedVector::at(%zu) on a vector of size %zu", "i < size()",
          pos, size);
  __builtin_unreachable();
}

}  // namespace inlined_vector_internal
}  // namespace core
