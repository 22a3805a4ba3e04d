// CallbacksMonitor: the process-wide record of the debugger agent's ongoing callbacks, each
// tagged, with the longest time a callback may take. It remembers when a callback last ran too
// long and reports stuck ones; the canary control approves a canary breakpoint only while the
// monitor reports health since the canary's registration.
//
// Any thread may register and complete calls and ask for health at once; the mutex is held only
// for the list operation and the log line. Tags are stored, not copied: they must outlive the
// call (string literals). Times are milliseconds of the monitor's clock.
#ifndef ZURARADI_ZUVO_COMMON_CALLBACKS_MONITOR_H_
#define ZURARADI_ZUVO_COMMON_CALLBACKS_MONITOR_H_

#include <cstdint>
#include <functional>
#include <list>

#include "core/synchronization/mutex.h"

namespace zuraradi::zuvo {

class CallbacksMonitor {
 public:
  using Clock = std::function<int64_t()>;

  struct OngoingCall {
    int64_t start_time_ms;
    const char* tag;
  };
  using CallHandle = std::list<OngoingCall>::iterator;

  // The monotonic clock in milliseconds (seconds * 1000 + nanoseconds / 1000000).
  static int64_t MonotonicClockMillis();

  explicit CallbacksMonitor(int32_t max_callback_time_ms, Clock clock = MonotonicClockMillis)
      : max_callback_time_ms_(max_callback_time_ms), clock_(std::move(clock)) {}
  CallbacksMonitor(const CallbacksMonitor&) = delete;
  CallbacksMonitor& operator=(const CallbacksMonitor&) = delete;
  // With calls still ongoing, waits 10 seconds for them (logged) and then discards them.
  ~CallbacksMonitor();

  // Makes the instance with the longest healthy callback time in milliseconds.
  static void InitializeSingleton(int32_t max_callback_time_ms);
  // Destroys the instance; nothing when there is none.
  static void CleanupSingleton();
  // The instance, or null before InitializeSingleton and after CleanupSingleton.
  static CallbacksMonitor* GetInstance();

  int32_t max_callback_time_ms() const { return max_callback_time_ms_; }
  int64_t Now() const { return clock_(); }

  // Records the start of a call tagged `tag`.
  CallHandle RegisterCall(const char* tag);
  // Records its end; a call that took longer than the maximum is logged and makes the monitor
  // unhealthy from now on.
  void CompleteCall(CallHandle call);
  // False when a call that took too long completed at `since_time_ms` or later, or when a call
  // has been going on longer than the maximum (each such call logged).
  bool IsHealthy(int64_t since_time_ms) const;

 private:
  const int32_t max_callback_time_ms_;
  const Clock clock_;
  mutable core::Mutex mu_;
  std::list<OngoingCall> ongoing_calls_;  // guarded by mu_, in registration order
  int64_t last_unhealthy_time_ms_ = -1;  // guarded by mu_
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_COMMON_CALLBACKS_MONITOR_H_
