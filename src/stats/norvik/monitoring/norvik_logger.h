// NorvikLogger: the tag library's own log statement. Every record is counted in the metric
// "/stats/norvik/internal/log"; a record is written to the log only for the first five
// occurrences at its source location and then at occurrences that are powers of two (FATAL
// severity: always). Source locations are counted in 500 shared buckets, so two locations may
// share a count. Failed internal checks are reported through DoDcheckHelper and never end the
// process.
//
// A logger object belongs to one thread; the counting behind it is thread-safe and lock-free.
#ifndef STATS_NORVIK_MONITORING_NORVIK_LOGGER_H_
#define STATS_NORVIK_MONITORING_NORVIK_LOGGER_H_

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "monitoring/pylonex/public/cpu_local_counter.h"

namespace stats_norvik {
namespace common {
namespace internal {

class NorvikLogger {
 public:
  static constexpr int kOccurrenceBuckets = 500;
  static constexpr uint64_t kFirstOccurrencesLogged = 5;

  // `severity`: 0 INFO, 1 WARNING, 2 ERROR, 3 FATAL (others are clamped when written).
  NorvikLogger(std::string_view file, int line, bool enabled, int severity,
               std::string_view severity_name);
  NorvikLogger(const NorvikLogger&) = delete;
  NorvikLogger& operator=(const NorvikLogger&) = delete;
  // Counts the record and writes it when it should be logged.
  ~NorvikLogger();

  // Whether the caller should stream its message: a record that is counted with its text.
  bool first_five() const { return first_five_; }
  bool should_log() const { return should_log_; }
  std::ostream& stream() { return stream_; }

  // The occurrence bucket of a source location.
  static uint64_t BucketIndex(std::string_view file, int line);

 private:
  const std::string_view file_;
  const int line_;
  const bool enabled_;
  const int severity_;
  const std::string_view severity_name_;
  uint64_t occurrence_ = 0;
  bool first_five_ = false;
  bool should_log_ = false;
  std::ostringstream stream_;
};

using LogCounter = monitoring::pylonex::CpuLocalCounter<std::string, std::string, std::string, int,
                                                        std::string, std::string>;

// "/stats/norvik/internal/log": made on the first finished record.
LogCounter& NorvikLogCounter();

// Reports the failed check `condition` at file:line as a "DFATAL" record of severity ERROR.
// (The tag library's own records, stats_norvik::internal::ReportLogRecord, are written through a
// NorvikLogger too: this library's definition replaces the library's direct one.)
void DoDcheckHelper(std::string_view file, int line, std::string_view condition);

}  // namespace internal
}  // namespace common
}  // namespace stats_norvik

#endif  // STATS_NORVIK_MONITORING_NORVIK_LOGGER_H_
