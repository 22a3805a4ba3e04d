/*
 * Gives both hooks empty weak bodies, which strong definitions elsewhere replace at link time.
 */
#include "core/log/internal/runtime_hooks.h"

extern "C" {

__attribute__((weak)) void CoreInternalOnFatalLogMessage(const core::LogEntry&) {}

}  // extern "C"

namespace base_logging {

__attribute__((weak)) void EnableLogToFiles(bool) {}

}  // namespace base_logging
