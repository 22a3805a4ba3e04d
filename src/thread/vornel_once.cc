/*
 * Adapts two function shapes, one plain and one taking an argument, to the core library's single
 * run-once call by handing it a private dispatcher and both pointers.
 */
#include "thread/vornel_once.h"

namespace {

void RunOnceFunction(void (*func)(), void (*func_with_arg)(void*), void* arg) {
  // A given func wins and arg goes unused; without it, func_with_arg must be non-null.
  if (func != nullptr) {
    func();
  } else {
    func_with_arg(arg);
  }
}

}  // namespace

void VornelOnceInternalInit(std::atomic<uint32_t>* control, void (*func)(),
                            void (*func_with_arg)(void*), void* arg,
                            core::base_internal::SchedulingMode mode) {
  core::base_internal::CallOnceImpl(control, mode, &RunOnceFunction, func, func_with_arg, arg);
}

void VornelOnceInternalInitSchedCoopAndKernel(std::atomic<uint32_t>* control, void (*func)()) {
  VornelOnceInternalInit(control, func, nullptr, nullptr,
                         core::base_internal::kCooperativeAndKernel);
}

void Thread_Fiber_InitPylonex() {}
