/*
 * Passes set and clear requests to the breakpoints manager and records the one location held. The
 * public methods take mu_ and SetLocked needs it already held, so the record and the manager's
 * calls change as one step.
 */
#include "zuraradi/zuvo/debuglets/java/auto_jvmti_breakpoint.h"

#include <utility>

namespace zuraradi::zuvo {

bool AutoJvmtiBreakpoint::Set(jmethodID method, jlocation location,
                              std::shared_ptr<Breakpoint> owner) {
  core::MutexLock lock(&mu_);
  return SetLocked(method, location, std::move(owner));
}

bool AutoJvmtiBreakpoint::SetUnlessCancelled(jmethodID method, jlocation location,
                                             std::shared_ptr<Breakpoint> owner,
                                             const std::atomic<bool>& cancelled,
                                             bool* was_cancelled) {
  core::MutexLock lock(&mu_);
  *was_cancelled = cancelled.load();
  // True here means no failure, not that a breakpoint is held, so the caller has to read
  // *was_cancelled too.
  if (*was_cancelled) return true;
  return SetLocked(method, location, std::move(owner));
}

bool AutoJvmtiBreakpoint::SetLocked(jmethodID method, jlocation location,
                                    std::shared_ptr<Breakpoint> owner) {
  if (method_ != nullptr && method_ == method && location_ == location) return true;
  if (method_ != nullptr) {
    // The owner is copied here because the set request below still needs it. Emptying the record
    // before that request means a refusal leaves nothing held.
    manager_->ClearJvmtiBreakpoint(method_, location_, owner);
    method_ = nullptr;
    location_ = 0;
  }
  if (!manager_->SetJvmtiBreakpoint(method, location, std::move(owner))) return false;
  method_ = method;
  location_ = location;
  return true;
}

void AutoJvmtiBreakpoint::Clear(std::shared_ptr<Breakpoint> owner) {
  core::MutexLock lock(&mu_);
  if (method_ == nullptr) return;
  manager_->ClearJvmtiBreakpoint(method_, location_, std::move(owner));
  method_ = nullptr;
  location_ = 0;
}

void AutoJvmtiBreakpoint::Forget() {
  core::MutexLock lock(&mu_);
  method_ = nullptr;
  location_ = 0;
}

}  // namespace zuraradi::zuvo
