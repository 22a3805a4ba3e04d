#include "zuraradi/zuvo/common/callbacks_monitor.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

#include "core/log/log.h"

namespace zuraradi::zuvo {

namespace {

std::atomic<CallbacksMonitor*> callbacks_monitor_instance{nullptr};

constexpr unsigned kOngoingCallsWaitSeconds = 10;

}  // namespace

int64_t CallbacksMonitor::MonotonicClockMillis() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

CallbacksMonitor::~CallbacksMonitor() {
  bool ongoing;
  {
    core::MutexLock lock(&mu_);
    ongoing = !ongoing_calls_.empty();
  }
  if (!ongoing) return;
  LOG(WARNING) << "Waiting for " << kOngoingCallsWaitSeconds
               << " seconds for ongoing calls to finish";
  sleep(kOngoingCallsWaitSeconds);
}

void CallbacksMonitor::InitializeSingleton(int32_t max_callback_time_ms) {
  delete callbacks_monitor_instance.exchange(new CallbacksMonitor(max_callback_time_ms));
}

void CallbacksMonitor::CleanupSingleton() { delete callbacks_monitor_instance.exchange(nullptr); }

CallbacksMonitor* CallbacksMonitor::GetInstance() { return callbacks_monitor_instance.load(); }

// Every thread of the application registers its callbacks here (each breakpoint hit, twice): the
// list node is made and freed outside the mutex and only linked and unlinked under it, so that the
// threads hitting breakpoints at once hold the mutex for a few pointer writes.
CallbacksMonitor::CallHandle CallbacksMonitor::RegisterCall(const char* tag) {
  std::list<OngoingCall> call;
  call.push_back(OngoingCall{clock_(), tag});
  const CallHandle handle = call.begin();
  core::MutexLock lock(&mu_);
  ongoing_calls_.splice(ongoing_calls_.end(), call);
  return handle;
}

void CallbacksMonitor::CompleteCall(CallHandle call) {
  const int64_t now = clock_();
  const int64_t duration = now - call->start_time_ms;
  std::list<OngoingCall> done;  // freed after the mutex is released
  core::MutexLock lock(&mu_);
  if (duration > max_callback_time_ms_) {
    LOG(INFO) << "Vespr Debugger call \"" << call->tag << "\" completed after " << duration
              << " ms";
    last_unhealthy_time_ms_ = now;
  }
  done.splice(done.end(), ongoing_calls_, call);
}

bool CallbacksMonitor::IsHealthy(int64_t since_time_ms) const {
  const int64_t now = clock_();
  core::MutexLock lock(&mu_);
  if (last_unhealthy_time_ms_ >= since_time_ms) {
    LOG(WARNING) << "Unhealthy callback completed " << now - last_unhealthy_time_ms_ << " ms ago";
    return false;
  }
  bool healthy = true;
  for (const OngoingCall& call : ongoing_calls_) {
    const int64_t duration = now - call.start_time_ms;
    if (duration > max_callback_time_ms_) {
      LOG(WARNING) << "Vespr Debugger call \"" << call.tag << "\" hasn't completed in "
                   << duration << " ms, possibly stuck";
      healthy = false;
    }
  }
  return healthy;
}

}  // namespace zuraradi::zuvo
