// Whether the cluster task's last restart was caused by a failure: the debugger then delays its
// start, so that a crash it might cause does not repeat at once across the restarted tasks.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_RESTART_REASON_CHECK_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_RESTART_REASON_CHECK_H_

#include <functional>

#include "tesk/teskletlib/teskletinfo.h"

namespace zuraradi::zuvo {

// False outside the cluster agent. True when the task record cannot be read (logged), or when its
// last failure time is set and not earlier than its last restart time (the failure logged).
bool IsRestartReasonFailure();

bool IsRestartReasonFailureImpl(const std::function<bool()>& running_under_tesklet,
                                const std::function<bool(tesk::ClientTaskInfo*)>& get_task_info);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_RESTART_REASON_CHECK_H_
