// Where the tag library reports what it drops, repairs or finds broken: tag losses counted by
// reason, its own log records and failed internal checks. None of them ever ends the process.
//
// The metrics that count these sit above this library (norvik/monitoring/), so they are reached
// through sinks that the monitoring library installs at start-up. Until then, losses are still
// totalled here and records are written to the log directly. All functions are thread-safe.
#ifndef STATS_NORVIK_COMMON_REPORT_H_
#define STATS_NORVIK_COMMON_REPORT_H_

#include <cstdint>
#include <string_view>

namespace stats_norvik {
namespace internal {

enum TagLossReason : int {
  empty_tag_key = 0,
  empty_tag_value = 1,
  tag_value_quota_exceeded = 2,
  invalid_tag_key = 3,
  invalid_tag_value = 4,
  large_tagset_size_on_serialization = 5,
  large_tagset_size_on_deserialization = 6,
  large_tag_key_size = 7,
  large_tag_entry_size = 8,
  tagging_collision = 9,
};
inline constexpr int kTagLossReasonCount = 10;

// Record severities: 0 INFO, 1 WARNING, 2 ERROR, 3 FATAL.
inline constexpr int kNorvikErrorSeverity = 2;

using TagLossSink = void (*)(int count, TagLossReason reason);
using LogRecordSink = void (*)(std::string_view file, int line, int severity,
                               std::string_view severity_name, std::string_view text);

// Installs the sinks (null restores the direct forms). Called once at start-up.
void SetReportSinks(TagLossSink tag_loss, LogRecordSink log_record);

// Counts `count` lost tags under `reason`; a count of 0 or below counts nothing.
void CountTagLoss(int count, TagLossReason reason);
// Every loss counted so far under `reason`, by this process.
uint64_t TagLossTotal(TagLossReason reason);

// A record of the library's own logger at the given source location.
void ReportLogRecord(std::string_view file, int line, int severity, std::string_view severity_name,
                     std::string_view text);
// Reports the failed check `condition` at file:line as a "DFATAL" record of severity ERROR; the
// caller goes on.
void ReportFailedCheck(std::string_view file, int line, std::string_view condition);

}  // namespace internal
}  // namespace stats_norvik

#endif  // STATS_NORVIK_COMMON_REPORT_H_
