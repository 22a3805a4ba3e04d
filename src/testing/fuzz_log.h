// Quiets the log of a fuzz target whose code logs the inputs it refuses. Before the log is
// initialised every record goes to standard error whatever the threshold, so the log is
// initialised first; then only FATAL records reach standard error, and a long run writes its own
// findings rather than gigabytes of warnings.
#ifndef TESTING_FUZZ_LOG_H_
#define TESTING_FUZZ_LOG_H_

#include "core/base/log_severity.h"
#include "core/log/globals.h"
#include "core/log/initialize.h"
#include "core/log/internal/globals.h"

namespace testing {

inline void QuietFuzzLog() {
  static const bool quiet = [] {
    if (!core::log_internal::IsInitialized()) core::InitializeLog();
    core::SetStderrThreshold(core::LogSeverity::kFatal);
    return true;
  }();
  (void)quiet;
}

}  // namespace testing

#endif  // TESTING_FUZZ_LOG_H_
