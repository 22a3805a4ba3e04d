// BreakpointsManager: keeps the active breakpoints in step with the backend's list and stands
// between the breakpoints and the JVM's JVMTI breakpoints, of which there is one per method and
// location however many breakpoints sit there. See JvmBreakpointsManager.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINTS_MANAGER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINTS_MANAGER_H_

#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/breakpoint.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/leaky_bucket.h"

namespace zuraradi::zuvo {

class BreakpointsManager {
 public:
  virtual ~BreakpointsManager() = default;

  // Returns every active breakpoint to pending and ends the manager's subscriptions; runs before
  // the manager is destroyed.
  virtual void Cleanup() = 0;
  // Applies the backend's list of active breakpoints.
  virtual void SetActiveBreakpointsList(std::vector<std::unique_ptr<BreakpointModel>> list) = 0;
  virtual void JvmtiOnCompiledMethodUnload(jmethodID method) = 0;
  // Arms again the breakpoints of the classes redefined since they were armed (the JVM cleared
  // them); the worker calls it between its requests to the backend.
  virtual void FollowRedefinedClasses() = 0;
  // Dispatches a hit to the breakpoints at (method, location).
  virtual void JvmtiOnBreakpoint(jthread thread, jmethodID method, jlocation location) = 0;
  // Places `breakpoint` at (method, location), setting the JVMTI breakpoint when it is the first
  // there; false when JVMTI refused.
  virtual bool SetJvmtiBreakpoint(jmethodID method, jlocation location,
                                  std::shared_ptr<Breakpoint> breakpoint) = 0;
  // Takes `breakpoint` away from `method`, clearing the JVMTI breakpoint at `location` when no
  // other breakpoint is left there.
  virtual void ClearJvmtiBreakpoint(jmethodID method, jlocation location,
                                    std::shared_ptr<Breakpoint> breakpoint) = 0;
  // Moves `id` from the active breakpoints to the completed ones.
  virtual void CompleteBreakpoint(std::string id) = 0;
  // The process-wide limiters, owned by the manager.
  virtual LeakyBucket* GetGlobalConditionCostLimiter() = 0;
  virtual LeakyBucket* GetGlobalDynamicLogLimiter() = 0;
  virtual LeakyBucket* GetGlobalDynamicLogBytesLimiter() = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINTS_MANAGER_H_
