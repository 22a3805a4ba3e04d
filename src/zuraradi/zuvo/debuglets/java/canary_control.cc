/*
 * Puts each canary into a mutex-guarded map before telling the bridge about it, and takes it out
 * again if the bridge refuses. The approval pass sorts the due entries into healthy and failed
 * under the lock, makes the bridge and failure calls without it, then locks again to erase what
 * was settled. Bridge calls go through one retry helper that does not pause between attempts.
 */
#include "zuraradi/zuvo/debuglets/java/canary_control.h"

#include <utility>
#include <vector>

#include "core/log/log.h"

VORNEL_DEFINE_int32(min_canary_duration_ms, 35000,
                    "Time interval after which an enabled canary breakpoint is considered as safe "
                    "for a global rollout (from this debuglet's perspective)");

namespace zuraradi::zuvo {

namespace {

constexpr int kCanaryBridgeAttempts = 3;

constexpr char kCanaryFailedMessage[] =
    "The snapshot canary has failed and the snapshot cancelled. Please try again at a later "
    "time. If the issue persist please contact the zuvo-debugger-support@vornel.com";

// Calls `attempt` up to kCanaryBridgeAttempts times, until it succeeds.
template <typename Attempt>
bool TryCanaryBridgeCall(Attempt attempt) {
  for (int i = 0; i < kCanaryBridgeAttempts; ++i) {
    if (attempt()) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<StatusMessageModel> CanaryControl::CanaryFailedStatus() {
  return StatusMessageBuilder()
      .set_is_error(true)
      .set_refers_to(StatusMessageModel::Reference::kUnspecified)
      .set_format(kCanaryFailedMessage)
      .build();
}

bool CanaryControl::RegisterBreakpointCanary(const std::string& breakpoint_id,
                                             FailureCallback on_failure) {
  // Read before the bridge call, so time spent on retries counts towards the canary's age.
  const int64_t now = callbacks_monitor_->Now();
  {
    core::MutexLock lock(&mu_);
    if (canaries_.count(breakpoint_id) != 0) {
      LOG(ERROR) << "Breakpoint " << breakpoint_id << " already registered for canary";
      return false;
    }
    // Inserted before the backend is asked, so a second registration of the same id is refused
    // even while the bridge call runs unlocked.
    canaries_.emplace(breakpoint_id, CanaryBreakpoint{now, std::move(on_failure)});
  }
  if (TryCanaryBridgeCall([&] { return bridge_->RegisterBreakpointCanary(breakpoint_id); })) {
    return true;
  }
  core::MutexLock lock(&mu_);
  canaries_.erase(breakpoint_id);
  return false;
}

void CanaryControl::BreakpointCompleted(const std::string& breakpoint_id) {
  core::MutexLock lock(&mu_);
  canaries_.erase(breakpoint_id);
}

void CanaryControl::ApproveHealtyBreakpoints() {
  // With a clock of 135000 and a minimum of 35000 the threshold is 100000: a canary registered at
  // 100000 is due, one at 100001 is not.
  const int64_t threshold = callbacks_monitor_->Now() - FLAGS_min_canary_duration_ms;
  std::vector<std::string> to_approve;
  std::vector<std::pair<std::string, FailureCallback>> failed;
  {
    core::MutexLock lock(&mu_);
    for (const auto& [id, canary] : canaries_) {
      if (canary.registration_time_ms > threshold) continue;  // too young
      if (callbacks_monitor_->IsHealthy(canary.registration_time_ms)) {
        to_approve.push_back(id);
      } else {
        LOG(WARNING) << "Long or stuck callbacks detected during canary  breakpoint period "
                     << id;
        // The function is copied, as the entry may be erased by BreakpointCompleted before the
        // call is made.
        failed.emplace_back(id, canary.on_failure);
      }
    }
  }
  std::vector<std::string> approved;
  for (const std::string& id : to_approve) {
    if (TryCanaryBridgeCall([&] { return bridge_->ApproveBreakpointCanary(id); })) {
      approved.push_back(id);
    }
  }
  for (auto& [id, on_failure] : failed) {
    if (on_failure) on_failure(CanaryFailedStatus());
  }
  core::MutexLock lock(&mu_);
  // Ids not approved stay in the map for the next pass; erasing one that completed meanwhile does
  // nothing.
  for (const std::string& id : approved) canaries_.erase(id);
  for (const auto& [id, on_failure] : failed) canaries_.erase(id);
}

}  // namespace zuraradi::zuvo
