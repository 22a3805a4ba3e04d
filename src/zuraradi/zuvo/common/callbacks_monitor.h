// CallbacksMonitor: the process-wide record of the debugger agent's ongoing callbacks, each
// tagged, with the longest time a callback may take. It remembers when a callback last ran too
// long and reports stuck ones; the canary control approves a canary breakpoint only while the
// monitor reports health since the canary's registration.
//
// Any thread may register and complete calls and ask for health at once. The ongoing calls are
// kept in a few lists, each with its own mutex and cache line, and a thread always registers in
// the same one (threads are spread over them in turn); each call's record has a cache line of its
// own, and a thread keeps a few completed records for its next calls. Every breakpoint hit
// registers a call: one list under one mutex, which every hitting thread wrote twice a hit, and
// records allocated beside what other threads read, made the hits of a few threads at once wait
// for one another's cache misses. A list's mutex is held only for linking and unlinking; the
// monitor's own mutex for the unhealthy time and the log lines. Tags are stored, not copied: they
// must outlive the call (string literals). Times are milliseconds of the monitor's clock.
#ifndef ZURARADI_ZUVO_COMMON_CALLBACKS_MONITOR_H_
#define ZURARADI_ZUVO_COMMON_CALLBACKS_MONITOR_H_

#include <cstdint>
#include <functional>

#include "core/synchronization/mutex.h"

namespace zuraradi::zuvo {

class CallbacksMonitor {
 public:
  using Clock = std::function<int64_t()>;

  struct alignas(64) OngoingCall {
    int64_t start_time_ms;
    const char* tag;
    // Its place: the index of the list that holds it, and its neighbours there (guarded by that
    // list's mutex).
    int list;
    OngoingCall* previous;
    OngoingCall* next;
  };
  using CallHandle = OngoingCall*;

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
  static constexpr int kLists = 16;
  struct alignas(64) CallList {
    mutable core::Mutex mu;
    // Guarded by mu: the calls in registration order, linked through their neighbours.
    OngoingCall* first = nullptr;
    OngoingCall* last = nullptr;
  };

  const int32_t max_callback_time_ms_;
  const Clock clock_;
  CallList ongoing_calls_[kLists];
  mutable core::Mutex mu_;
  int64_t last_unhealthy_time_ms_ = -1;  // guarded by mu_
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_COMMON_CALLBACKS_MONITOR_H_
