// CallbacksMonitor: the process-wide record of the debugger agent's callbacks, which judges
// whether they stay short enough. So far it holds the longest healthy callback time it was made
// with; the monitoring agent makes it before it builds the debugger agent and destroys it after.
#ifndef ZURARADI_ZUVO_COMMON_CALLBACKS_MONITOR_H_
#define ZURARADI_ZUVO_COMMON_CALLBACKS_MONITOR_H_

#include <cstdint>

namespace zuraradi::zuvo {

class CallbacksMonitor {
 public:
  explicit CallbacksMonitor(int32_t max_callback_time_ms)
      : max_callback_time_ms_(max_callback_time_ms) {}
  CallbacksMonitor(const CallbacksMonitor&) = delete;
  CallbacksMonitor& operator=(const CallbacksMonitor&) = delete;

  // Makes the instance with the longest healthy callback time in milliseconds.
  static void InitializeSingleton(int32_t max_callback_time_ms);
  // Destroys the instance; nothing when there is none.
  static void CleanupSingleton();
  // The instance, or null before InitializeSingleton and after CleanupSingleton.
  static CallbacksMonitor* GetInstance();

  int32_t max_callback_time_ms() const { return max_callback_time_ms_; }

 private:
  const int32_t max_callback_time_ms_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_COMMON_CALLBACKS_MONITOR_H_
