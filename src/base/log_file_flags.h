// Flags of the log files.
#ifndef BASE_LOG_FILE_FLAGS_H_
#define BASE_LOG_FILE_FLAGS_H_

#include <string>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(std::string, log_dir);
CORE_DECLARE_FLAG(std::string, log_link);
CORE_DECLARE_FLAG(int, logbufsecs);
CORE_DECLARE_FLAG(int, max_log_size);
CORE_DECLARE_FLAG(bool, stop_logging_if_full_disk);

namespace base_logging {
namespace logging_internal {

// The defaults that come from the environment: log_dir from VORNEL_LOG_DIR, else TEST_TMPDIR;
// max_log_size from VORNEL_MAX_LOG_MB (fatal when it does not parse), else 200.
std::string LogDirDefault();
int MaxLogSizeDefault();

}  // namespace logging_internal
}  // namespace base_logging

#endif  // BASE_LOG_FILE_FLAGS_H_
