#include "zuraradi/zuvo/common/callbacks_monitor.h"

#include <atomic>

namespace zuraradi::zuvo {

namespace {
std::atomic<CallbacksMonitor*> callbacks_monitor_instance{nullptr};
}  // namespace

void CallbacksMonitor::InitializeSingleton(int32_t max_callback_time_ms) {
  delete callbacks_monitor_instance.exchange(new CallbacksMonitor(max_callback_time_ms));
}

void CallbacksMonitor::CleanupSingleton() { delete callbacks_monitor_instance.exchange(nullptr); }

CallbacksMonitor* CallbacksMonitor::GetInstance() { return callbacks_monitor_instance.load(); }

}  // namespace zuraradi::zuvo
