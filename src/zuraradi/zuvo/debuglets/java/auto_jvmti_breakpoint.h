// AutoJvmtiBreakpoint: one breakpoint's hold on a JVMTI breakpoint through the breakpoints
// manager: at most one (method, location) at a time. Moving it to another location gives up the
// old one first.
//
// Any thread may use it; its mutex is held while the manager is called (lock order: this mutex,
// then the manager's).
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_AUTO_JVMTI_BREAKPOINT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_AUTO_JVMTI_BREAKPOINT_H_

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <memory>

#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint.h"
#include "zuraradi/zuvo/debuglets/java/breakpoints_manager.h"

namespace zuraradi::zuvo {

class AutoJvmtiBreakpoint {
 public:
  // `manager` is not owned and outlives the handle.
  explicit AutoJvmtiBreakpoint(BreakpointsManager* manager) : manager_(manager) {}
  AutoJvmtiBreakpoint(const AutoJvmtiBreakpoint&) = delete;
  AutoJvmtiBreakpoint& operator=(const AutoJvmtiBreakpoint&) = delete;

  // Holds (method, location) for `owner`; true when it does. On failure it holds nothing.
  bool Set(jmethodID method, jlocation location, std::shared_ptr<Breakpoint> owner);
  // As Set, unless `cancelled` is already true when the handle's mutex is taken: then nothing is
  // held or asked of the manager and *was_cancelled becomes true. A completion that sets
  // `cancelled` before its Clear thereby never leaves a breakpoint set behind it.
  bool SetUnlessCancelled(jmethodID method, jlocation location, std::shared_ptr<Breakpoint> owner,
                          const std::atomic<bool>& cancelled, bool* was_cancelled);
  // Gives up what it holds, if anything.
  void Clear(std::shared_ptr<Breakpoint> owner);
  // Holds nothing any more, without asking the manager: the JVM cleared the breakpoint (its class
  // was redefined) and the manager has forgotten it.
  void Forget();

 private:
  bool SetLocked(jmethodID method, jlocation location, std::shared_ptr<Breakpoint> owner);

  BreakpointsManager* const manager_;
  core::Mutex mu_;
  jmethodID method_ = nullptr;  // guarded by mu_; null when holding nothing
  jlocation location_ = 0;      // guarded by mu_
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_AUTO_JVMTI_BREAKPOINT_H_
