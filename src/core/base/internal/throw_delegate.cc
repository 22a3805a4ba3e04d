#include "core/base/internal/throw_delegate.h"

#include <cstdlib>

#include "core/base/internal/raw_logging.h"

namespace core {
namespace base_internal {

void ThrowStdOutOfRange(const char* what) {
  raw_log_internal::RawLog(LogSeverity::kFatal, "throw_delegate", 112, "%s", what);
  abort();  // RawLog does not return for a fatal record.
}

}  // namespace base_internal
}  // namespace core
