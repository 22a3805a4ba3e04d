// Breakpoint: what the breakpoints manager requires of one breakpoint. The manager creates it for
// a new id, initialises it, forwards class-prepared events and JVMTI hits to it, and resets it
// when the backend no longer lists it. A breakpoint completes itself through the manager's
// CompleteBreakpoint.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_H_

#include <jni.h>

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"

namespace zuraradi::zuvo {

class Breakpoint {
 public:
  virtual ~Breakpoint() = default;

  virtual const std::string& id() const = 0;
  // Brings a new breakpoint to its first state.
  virtual void Initialize() = 0;
  // Clears its JVMTI breakpoint and drops its compiled form.
  virtual void ResetToPending() = 0;
  // A class was prepared.
  virtual void OnClassPrepared(const std::string& type_name, const std::string& signature) = 0;
  // The class of its JVMTI breakpoint was redefined, which cleared that breakpoint in the JVM;
  // the manager has forgotten it already.
  virtual void OnClassRedefined() = 0;
  // A thread reached the breakpoint's JVMTI breakpoint.
  virtual void OnJvmBreakpointHit(jthread thread, jmethodID method, jlocation location) = 0;
  // Finalises the breakpoint with `status`.
  virtual void CompleteBreakpointWithStatus(std::unique_ptr<StatusMessageModel> status) = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_H_
