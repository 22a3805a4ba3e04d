/*
 * Counts the tag library's log records and writes a thinned-out selection of them. A NorvikLogger
 * decides in its constructor whether its record is written, the caller then streams the text if it
 * is wanted, and the destructor counts the record and writes it. DoDcheckHelper and
 * ReportLogRecord both follow this course. The occurrence buckets and the metric are shared by all
 * threads, created on first use and never freed.
 */
#include "stats/norvik/monitoring/norvik_logger.h"

#include <atomic>
#include <bit>

#include "base/build_data.h"
#include "core/hash/city.h"
#include "core/log/internal/log_message.h"
#include "monitoring/pylonex/public/root.h"
#include "stats/norvik/common/report.h"

namespace stats_norvik {
namespace common {
namespace internal {
namespace {

// This name and the two line numbers are reported as the position of the metric and of written
// records; they are fixed and do not follow the layout of this source.
constexpr char kLoggerSourceFile[] = "stats/norvik/common/norvik_logger";
constexpr int kLoggerCounterLine = 38;
constexpr int kLoggerRecordLine = 91;
constexpr int kFatalSeverity = 3;
constexpr int kErrorSeverity = 2;
constexpr uint64_t kLocationHashOffset = 926172088;
constexpr uint64_t kLocationHashMultiplier = 0xc6a4a7935bd1e995ULL;
constexpr int kLocationHashRotation = 21;

std::atomic<uint64_t>* OccurrenceBuckets() {
  // The trailing parentheses zero the counts. The array is never deleted, so a logger used during
  // process exit still finds it.
  static std::atomic<uint64_t>* const buckets =
      new std::atomic<uint64_t>[NorvikLogger::kOccurrenceBuckets]();
  return buckets;
}

// The written record's severity. FATAL is written as ERROR: the library's reports never end the
// process.
core::LogSeverity RecordSeverity(int severity) {
  // Severities outside 0 to 3 are clamped: -1 is written as INFO and 7 as ERROR.
  if (severity < 0) return core::LogSeverity::kInfo;
  if (severity >= kFatalSeverity) return core::LogSeverity::kError;
  return static_cast<core::LogSeverity>(severity);
}

}  // namespace

uint64_t NorvikLogger::BucketIndex(std::string_view file, int line) {
  const uint64_t h = util_hash::CityHash64(file.data(), file.size()) + kLocationHashOffset;
  const uint64_t mixed = std::rotl(h * kLocationHashMultiplier, kLocationHashRotation);
  return (mixed + static_cast<uint64_t>(static_cast<int64_t>(line))) % kOccurrenceBuckets;
}

NorvikLogger::NorvikLogger(std::string_view file, int line, bool enabled, int severity,
                           std::string_view severity_name)
    : file_(file),
      line_(line),
      enabled_(enabled),
      severity_(severity),
      severity_name_(severity_name) {
  // fetch_add returns the count before this record, so occurrences start at 0: an enabled logger
  // writes 0 to 4, skips 5 to 7, then writes 8, 16, 32 and so on.
  occurrence_ = OccurrenceBuckets()[BucketIndex(file, line)].fetch_add(1);
  first_five_ = occurrence_ < kFirstOccurrencesLogged;
  should_log_ = enabled_ && (first_five_ || severity_ == kFatalSeverity ||
                             std::has_single_bit(occurrence_));
}

NorvikLogger::~NorvikLogger() {
  // The text is empty when the caller streamed nothing; the record is counted all the same, before
  // the decision about writing.
  const std::string message = stream_.str();
  NorvikLogCounter().IncrementBy(1, file_, std::to_string(line_), message,
                                 static_cast<int>(BuildData::BaselineChangelistAsInt()), "cc",
                                 severity_name_);
  if (!should_log_) return;
  // The record carries the logger's own position, so the caller's file and line go into the text.
  core::log_internal::LogMessage(kLoggerSourceFile, kLoggerRecordLine, RecordSeverity(severity_))
      << "NORVIK_LOG(" << severity_name_ << ") at [" << file_ << ":" << line_ << "]: " << message;
}

LogCounter& NorvikLogCounter() {
  static LogCounter* const counter = new LogCounter(
      monitoring::pylonex::MetricName(
          "/stats/norvik/internal/log",
          monitoring::pylonex::internal::GetMetamonitoringRoot()->metric_set()),
      "filename", "lineno", "message", "baseline_cl", "norvik_lib_lang", "severity",
      monitoring::pylonex::Metadata("NORVIK_LOG macro invocations.",
                                    core::SourceLocation(kLoggerCounterLine, kLoggerSourceFile)));
  return *counter;
}

void DoDcheckHelper(std::string_view file, int line, std::string_view condition) {
  NorvikLogger logger(file, line, /*enabled=*/true, kErrorSeverity, "DFATAL");
  // The condition is streamed only when it will be used; the logger's destructor counts the
  // failure either way.
  if (logger.first_five() || logger.should_log()) {
    logger.stream() << "Failed NORVIK_DCHECK: " << condition;
  }
}

}  // namespace internal
}  // namespace common
}  // namespace stats_norvik

namespace stats_norvik {
namespace internal {

void ReportLogRecord(std::string_view file, int line, int severity, std::string_view severity_name,
                     std::string_view text) {
  common::internal::NorvikLogger logger(file, line, /*enabled=*/true, severity, severity_name);
  // A FATAL record is streamed at every occurrence, others only at the selected ones.
  if (logger.first_five() || logger.should_log()) logger.stream() << text;
}

}  // namespace internal
}  // namespace stats_norvik

// Referenced by the link options of this library, so that its ReportLogRecord, not the tag
// library's direct default, is in every program that links the library's metrics.
extern "C" const int VornelNorvikLogRecordsLinked = 1;
