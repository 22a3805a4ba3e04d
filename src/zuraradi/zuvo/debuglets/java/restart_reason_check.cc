/*
 * Decides from the task record's times whether a failure led to the last restart. The public
 * function passes the real task queries to the Impl function, which takes them as callables so
 * that a test can supply its own.
 */
#include "zuraradi/zuvo/debuglets/java/restart_reason_check.h"

#include "core/log/log.h"

namespace zuraradi::zuvo {

bool IsRestartReasonFailure() {
  return IsRestartReasonFailureImpl(
      [] { return tesk::TeskletInfo::RunningUnderTesklet(); },
      [](tesk::ClientTaskInfo* info) { return tesk::TeskletInfo::GetTaskInfo(info); });
}

bool IsRestartReasonFailureImpl(const std::function<bool()>& running_under_tesklet,
                                const std::function<bool(tesk::ClientTaskInfo*)>& get_task_info) {
  if (!running_under_tesklet()) return false;
  tesk::ClientTaskInfo info;
  if (!get_task_info(&info)) {
    LOG(INFO) << "Failed to get task info. Assuming the task was restarted due to a failure.";
    return true;
  }
  // Equal times count as a failure: with a restart at 10, a failure at 9 gives false and one at 10
  // gives true.
  if (info.last_task_failure_time == 0 ||
      info.last_task_failure_time < info.last_task_restart_time) {
    return false;
  }
  LOG(INFO) << "Last task failure state: " << info.last_task_failure_state;
  LOG(INFO) << "Last task failure text: " << info.last_task_failure_text;
  return true;
}

}  // namespace zuraradi::zuvo
