// The hooks through which logging reaches the process runtime. The core library defines each one
// weakly with the plain behaviour; the process runtime defines them strongly in its own directory.
#ifndef CORE_LOG_INTERNAL_RUNTIME_HOOKS_H_
#define CORE_LOG_INTERNAL_RUNTIME_HOOKS_H_

#include "core/log/log_entry.h"

extern "C" {

// Called once per process, for the first fatal record, before that record reaches any sink;
// records the crash reason and returns. The default records nothing.
void CoreInternalOnFatalLogMessage(const core::LogEntry& entry);

}  // extern "C"

namespace base_logging {

// Called by the logtostderr flag's update callback: true registers the log-file sinks, false
// removes them. The default has no log files and does nothing.
void EnableLogToFiles(bool enable);

}  // namespace base_logging

#endif  // CORE_LOG_INTERNAL_RUNTIME_HOOKS_H_
