/*
 * Checks what the logger does with a report in two places: the text records captured from the log
 * and the cells exported by the log counter. A case reports from a made-up file name and line,
 * then compares both outputs with the expected ones. The counter is shared by the whole process,
 * so LogCounts picks out a case's cells by file name. Occurrences are counted in buckets chosen by
 * file and line, so sites compared here must not share a bucket.
 */
#include "stats/norvik/monitoring/norvik_logger.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/build_data.h"
#include "stats/norvik/common/report.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace stats_norvik {
namespace common {
namespace internal {
namespace {

// The totals of the log counter for records of `file`, by "line|message|severity name".
std::map<std::string, int64_t> LogCounts(std::string_view file) {
  LogCounter& counter = NorvikLogCounter();
  const auto snapshot = counter.trigger()->RunCallback();
  // Holds the snapshot's address while the cells are read. The snapshot is declared first and so
  // is destroyed after the publication.
  const monitoring::pylonex::CallbackTrigger::ScopedPublication publication(&snapshot);
  std::map<std::string, int64_t> counts;
  const std::string cl = std::to_string(BuildData::BaselineChangelistAsInt());
  counter.metric()->ApplyToEachCell([&](const monitoring::pylonex::GenericCell* cell) {
    const monitoring::pylonex::DynamicFieldTuple t = cell->GetDynamicFieldTuple();
    // Cells left by other cases are skipped here, before the checks on the remaining fields.
    if (std::get<std::string>(t[0]) != file) return;
    EXPECT_EQ(std::to_string(std::get<int>(t[3])), cl);
    EXPECT_EQ(std::get<std::string>(t[4]), "cc");
    monitoring::pylonex::StreamValue value;
    cell->ToStreamValue(&value);
    // Plain assignment is enough: within one file the other two fields are checked to be constant,
    // so line, message and severity name identify a cell. A report without a message gives a key
    // such as "7||DFATAL".
    counts[std::get<std::string>(t[1]) + "|" + std::get<std::string>(t[2]) + "|" +
           std::get<std::string>(t[5])] = value.int64_value();
  });
  return counts;
}

// Streams the message only when the logger asks for it. Otherwise the logger is destroyed without
// text, and the report is still counted, under an empty message.
void Report(std::string_view file, int line, bool enabled, int severity, std::string_view name,
            std::string_view message) {
  NorvikLogger logger(file, line, enabled, severity, name);
  if (logger.first_five() || logger.should_log()) logger.stream() << message;
}

TEST_CASE("A failed check reached 20 times logs at 0 to 4, 8 and 16 and counts 20") {
  constexpr char kFile[] = "norvik/test/dcheck_site.cc";
  testing::LogRecords records({"norvik_logger"});
  // Occurrences 0, 1, 2, 3, 4, 8 and 16 carry the message, which makes 7. The other 13 are counted
  // under the empty message, and 7 + 13 gives the 20 calls.
  for (int i = 0; i < 20; ++i) DoDcheckHelper(kFile, 7, "a != b");
  const std::string line = "E NORVIK_LOG(DFATAL) at [norvik/test/dcheck_site.cc:7]: "
                           "Failed NORVIK_DCHECK: a != b";
  EXPECT_EQ(records.Take(), std::vector<std::string>(7, line));
  EXPECT_EQ(LogCounts(kFile), (std::map<std::string, int64_t>{
                                  {"7|Failed NORVIK_DCHECK: a != b|DFATAL", 7}, {"7||DFATAL", 13}}));
}

TEST_CASE("The tag library's own reports go through this logger, not the library's plain default") {
  // The tag library declares the report functions with a default that writes the log directly;
  // linking these metrics must replace it: the record is counted and carries the logger's form.
  constexpr char kFile[] = "norvik/test/report_site.cc";
  testing::LogRecords records({"norvik_logger"});
  // This is the site's first occurrence, so one call is enough to get both a record and a count.
  stats_norvik::internal::ReportFailedCheck(kFile, 11, "x > 0");
  EXPECT_EQ(records.Take(), std::vector<std::string>{"E NORVIK_LOG(DFATAL) at "
                                                     "[norvik/test/report_site.cc:11]: "
                                                     "Failed NORVIK_DCHECK: x > 0"});
  EXPECT_EQ(LogCounts(kFile), (std::map<std::string, int64_t>{
                                  {"11|Failed NORVIK_DCHECK: x > 0|DFATAL", 1}}));
}

TEST_CASE("Whether and how a logger writes its records, by severity and enable bit") {
  constexpr int kLine = 3;
  struct Case {
    const char* file;
    bool enabled;
    int severity;
    const char* name;
    int times;
    std::vector<std::string> records;
    std::map<std::string, int64_t> counts;
  };
  // A disabled logger writes no record, yet its first five reports are counted with their message
  // and the next five without. Severity 3 writes all ten records, past the first five, and the
  // process carries on. Severities outside 0 to 3 still get a letter: 7 is written as E and -1 as
  // I. The sixth warning, occurrence 5, is neither among the first five nor a power of two, so it
  // is only counted.
  const std::vector<Case> cases = {
      {"norvik/test/disabled.cc", false, 2, "ERROR", 10, {}, {{"3|m|ERROR", 5}, {"3||ERROR", 5}}},
      {"norvik/test/fatal.cc", true, 3, "FATAL", 10,
       std::vector<std::string>(10, "E NORVIK_LOG(FATAL) at [norvik/test/fatal.cc:3]: m"),
       {{"3|m|FATAL", 10}}},
      {"norvik/test/seven.cc", true, 7, "SEVEN", 1,
       {"E NORVIK_LOG(SEVEN) at [norvik/test/seven.cc:3]: m"}, {{"3|m|SEVEN", 1}}},
      {"norvik/test/low.cc", true, -1, "LOW", 1,
       {"I NORVIK_LOG(LOW) at [norvik/test/low.cc:3]: m"}, {{"3|m|LOW", 1}}},
      {"norvik/test/warning.cc", true, 1, "WARNING", 6,
       std::vector<std::string>(5, "W NORVIK_LOG(WARNING) at [norvik/test/warning.cc:3]: m"),
       {{"3|m|WARNING", 5}, {"3||WARNING", 1}}},
  };
  // Every site of this binary has an occurrence bucket of its own, or the counts would mix.
  std::set<uint64_t> buckets = {NorvikLogger::BucketIndex("norvik/test/dcheck_site.cc", 7)};
  for (const Case& c : cases) buckets.insert(NorvikLogger::BucketIndex(c.file, kLine));
  // Five cases and the failed-check site make six buckets; two sites sharing one would leave the
  // set smaller.
  REQUIRE_EQ(buckets.size(), cases.size() + 1);

  for (const Case& c : cases) {
    CAPTURE(c.file);
    testing::LogRecords records({"norvik_logger"});
    for (int i = 0; i < c.times; ++i) Report(c.file, kLine, c.enabled, c.severity, c.name, "m");
    EXPECT_EQ(records.Take(), c.records);
    EXPECT_EQ(LogCounts(c.file), c.counts);
  }
}

}  // namespace
}  // namespace internal
}  // namespace common
}  // namespace stats_norvik
