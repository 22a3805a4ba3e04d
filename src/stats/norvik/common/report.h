// The tag library's own log records and failed internal checks. Neither ever ends the process.
//
// The logger that counts and rate-limits these records sits above this library, with the
// library's metrics (norvik/monitoring/): a program that links them writes every record through
// it; in a program without them, records go to the log directly. Thread-safe.
#ifndef STATS_NORVIK_COMMON_REPORT_H_
#define STATS_NORVIK_COMMON_REPORT_H_

#include <string_view>

namespace stats_norvik {
namespace internal {

// Record severities: 0 INFO, 1 WARNING, 2 ERROR, 3 FATAL.
inline constexpr int kNorvikErrorSeverity = 2;

// A record of the library's own logger at the given source location.
void ReportLogRecord(std::string_view file, int line, int severity, std::string_view severity_name,
                     std::string_view text);
// Reports the failed check `condition` at file:line as a "DFATAL" record of severity ERROR; the
// caller goes on.
void ReportFailedCheck(std::string_view file, int line, std::string_view condition);

}  // namespace internal
}  // namespace stats_norvik

#endif  // STATS_NORVIK_COMMON_REPORT_H_
