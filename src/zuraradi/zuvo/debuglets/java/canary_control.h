// CanaryControl: keeps the canary breakpoints registered with the backend and, once each has been
// active for min_canary_duration_ms, approves it when the callbacks monitor reports health since
// its registration, or fails it otherwise (its failure function completes the breakpoint).
//
// Any thread may register and complete canaries; the worker's main thread approves them. The
// mutex is held while the monitor is asked (canary lock, then monitor lock) and never while the
// bridge or a failure function is called.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CANARY_CONTROL_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CANARY_CONTROL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/commandlineflags.h"
#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/common/callbacks_monitor.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/bridge.h"

VORNEL_DECLARE_int32(min_canary_duration_ms);

namespace zuraradi::zuvo {

class CanaryControl {
 public:
  using FailureCallback = std::function<void(std::unique_ptr<StatusMessageModel>)>;

  // Neither is owned; both outlive the canary control.
  CanaryControl(CallbacksMonitor* callbacks_monitor, Bridge* bridge)
      : callbacks_monitor_(callbacks_monitor), bridge_(bridge) {}
  CanaryControl(const CanaryControl&) = delete;
  CanaryControl& operator=(const CanaryControl&) = delete;

  // Registers the canary here and with the backend (up to 3 attempts); false when the id is
  // registered already or the backend refused 3 times (the canary is then not kept).
  bool RegisterBreakpointCanary(const std::string& breakpoint_id, FailureCallback on_failure);
  // Forgets the canary of a breakpoint that completed.
  void BreakpointCompleted(const std::string& breakpoint_id);
  // Approves, or fails, every canary registered at least min_canary_duration_ms ago. An approval
  // the backend refuses 3 times is tried again on a later pass.
  void ApproveHealtyBreakpoints();

  // The status given to a canary that is not approved.
  static std::unique_ptr<StatusMessageModel> CanaryFailedStatus();

 private:
  struct CanaryBreakpoint {
    int64_t registration_time_ms;
    FailureCallback on_failure;
  };

  CallbacksMonitor* const callbacks_monitor_;
  Bridge* const bridge_;
  core::Mutex mu_;
  std::map<std::string, CanaryBreakpoint> canaries_;  // guarded by mu_
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CANARY_CONTROL_H_
