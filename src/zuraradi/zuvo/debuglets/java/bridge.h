// Bridge: what the debugger sees of its backend. The backend is reached only through a Java hub
// client; JniBridge implements the bridge over it. The worker's main thread binds, registers,
// lists breakpoints and handles canaries; the transmission thread enqueues and transmits updates;
// the VM-death thread shuts the bridge down.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_BRIDGE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_BRIDGE_H_

#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"
#include "zuraradi/zuvo/debuglets/java/debuggee_labels.h"

namespace zuraradi::zuvo {

// The answer of ListActiveBreakpoints.
enum class HubResult {
  kSuccess = 0,  // a list was received
  kFail = 1,     // the hub raised an exception: register again
  kTimeout = 2,  // the hub's wait ended without news: ask again
};

class Bridge {
 public:
  virtual ~Bridge() = default;

  // Prepares the hub client; false when it cannot be made, or after Shutdown.
  virtual bool Bind(ClassPathLookup* class_path_lookup) = 0;
  virtual void Shutdown() = 0;
  // Registers the debuggee; `*is_enabled` tells whether the debugger may run for it. False when
  // the hub could not be asked.
  virtual bool RegisterDebuggee(bool* is_enabled, const DebuggeeLabels& labels) = 0;
  // Replaces `*breakpoints` with the backend's active breakpoints (on kSuccess).
  virtual HubResult ListActiveBreakpoints(
      std::vector<std::unique_ptr<BreakpointModel>>* breakpoints) = 0;
  // Queues an update of a breakpoint for the hub.
  virtual void EnqueueBreakpointUpdate(std::unique_ptr<BreakpointModel> breakpoint) = 0;
  // Sends the queued updates in order, until the queue is empty or a send fails.
  virtual void TransmitBreakpointUpdates() = 0;
  virtual bool HasPendingMessages() const = 0;
  virtual bool RegisterBreakpointCanary(const std::string& breakpoint_id) = 0;
  virtual bool ApproveBreakpointCanary(const std::string& breakpoint_id) = 0;
  // Asks whether the debugger may run; false when the hub could not be asked.
  virtual bool IsEnabled(bool* is_enabled) = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_BRIDGE_H_
