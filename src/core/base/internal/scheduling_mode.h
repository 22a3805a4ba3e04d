// Whether a thread that holds or waits for a low-level lock may be switched away by a cooperative
// user-space scheduler.
#ifndef CORE_BASE_INTERNAL_SCHEDULING_MODE_H_
#define CORE_BASE_INTERNAL_SCHEDULING_MODE_H_

namespace core {
namespace base_internal {

enum SchedulingMode {
  kKernelOnly = 0,            // must not be rescheduled cooperatively while holding or waiting
  kCooperativeAndKernel = 1,  // may be
};

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_SCHEDULING_MODE_H_
