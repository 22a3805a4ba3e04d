#include "stats/norvik/common/report.h"

#include <atomic>
#include <string>

#include "core/log/internal/log_message.h"

namespace stats_norvik {
namespace internal {
namespace {

std::atomic<TagLossSink> g_tag_loss_sink{nullptr};
std::atomic<LogRecordSink> g_log_record_sink{nullptr};
std::atomic<uint64_t> g_tag_loss_totals[kTagLossReasonCount];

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

void SetReportSinks(TagLossSink tag_loss, LogRecordSink log_record) {
  g_tag_loss_sink.store(tag_loss, std::memory_order_release);
  g_log_record_sink.store(log_record, std::memory_order_release);
}

void CountTagLoss(int count, TagLossReason reason) {
  if (count <= 0) return;
  const int index = static_cast<int>(reason);
  if (index >= 0 && index < kTagLossReasonCount) {
    g_tag_loss_totals[index].fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
  }
  if (TagLossSink sink = g_tag_loss_sink.load(std::memory_order_acquire)) sink(count, reason);
}

uint64_t TagLossTotal(TagLossReason reason) {
  const int index = static_cast<int>(reason);
  if (index < 0 || index >= kTagLossReasonCount) return 0;
  return g_tag_loss_totals[index].load(std::memory_order_relaxed);
}

void ReportLogRecord(std::string_view file, int line, int severity, std::string_view severity_name,
                     std::string_view text) {
  if (LogRecordSink sink = g_log_record_sink.load(std::memory_order_acquire)) {
    sink(file, line, severity, severity_name, text);
    return;
  }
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
