/*
 * Runs the restart decision on scripted task records and checks its result, its log lines and how
 * often it reads the record, with no cluster agent needed.
 */
#include "zuraradi/zuvo/debuglets/java/restart_reason_check.h"

#include <cstdint>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

TEST_CASE("The last restart counts as a failure by the task record's times") {
  const struct {
    const char* name;
    bool under_tesklet;
    bool readable;
    int64_t failure_time;
    int64_t restart_time;
    bool failure;
    // The first row's times alone would mean a failure, so its false result must come from the
    // agent check. The unreadable row's zero times alone would mean no failure, so its true result
    // must come from the failed read.
    std::vector<std::string> lines;
  } kCases[] = {
      {"not under the cluster agent", false, true, 50, 10, false, {}},
      {"unreadable record",
       true,
       false,
       0,
       0,
       true,
       {"I Failed to get task info. Assuming the task was restarted due to a failure."}},
      {"no failure", true, true, 0, 10, false, {}},
      {"failure before the restart", true, true, 9, 10, false, {}},
      {"failure at the restart",
       true,
       true,
       10,
       10,
       true,
       {"I Last task failure state: CRASHED", "I Last task failure text: segfault"}},
      {"failure after the restart",
       true,
       true,
       11,
       10,
       true,
       {"I Last task failure state: CRASHED", "I Last task failure text: segfault"}},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.name);
    ::testing::LogRecords log({"restart_reason_check.cc"});
    int reads = 0;
    const bool failure = IsRestartReasonFailureImpl(
        [&c] { return c.under_tesklet; },
        [&](tesk::ClientTaskInfo* info) {
          ++reads;
          // The record is filled even when the read reports failure, so the result must follow the
          // return value and not these fields.
          info->last_task_failure_time = c.failure_time;
          info->last_task_restart_time = c.restart_time;
          info->last_task_failure_state = "CRASHED";
          info->last_task_failure_text = "segfault";
          return c.readable;
        });
    EXPECT_EQ(failure, c.failure);
    // Outside the agent the record must not be read at all.
    EXPECT_EQ(reads, c.under_tesklet ? 1 : 0);
    // An exact comparison, so the rows with no lines also check that nothing is logged.
    EXPECT(log.Take() == c.lines);
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
