#include "stats/norvik/common/report.h"

#include <string>

#include "core/log/internal/log_message.h"

namespace stats_norvik {
namespace internal {
namespace {

core::LogSeverity ReportRecordSeverity(int severity) {
  switch (severity) {
    case 0:
      return core::LogSeverity::kInfo;
    case 1:
      return core::LogSeverity::kWarning;
    default:
      // A FATAL record of this library does not end the process either.
      return core::LogSeverity::kError;
  }
}

}  // namespace

// Without the library's logger the record goes to the log as it is. The logger's definition
// replaces this one in every program that links the library's metrics.
__attribute__((weak)) void ReportLogRecord(std::string_view file, int line, int severity,
                                           std::string_view severity_name,
                                           std::string_view text) {
  const std::string file_name(file);
  core::log_internal::LogMessage(file_name.c_str(), line, ReportRecordSeverity(severity))
      << "NORVIK_LOG(" << severity_name << "): " << text;
}

void ReportFailedCheck(std::string_view file, int line, std::string_view condition) {
  const std::string text = "Failed NORVIK_DCHECK: " + std::string(condition);
  ReportLogRecord(file, line, kNorvikErrorSeverity, "DFATAL", text);
}

}  // namespace internal
}  // namespace stats_norvik
