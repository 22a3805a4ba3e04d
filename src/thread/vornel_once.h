// The process once-primitive over the core library's run-once (core/base/internal/call_once.h):
// a function runs exactly once per 32-bit once word. The word goes 0 (not run) -> 0x65C2937B
// (running) or 0x05A308D2 (running with waiters) -> 221 (done); other callers wait until it is
// done. Callers test the word for kVornelOnceDone inline before calling. Thread-safe; a once
// function may itself run the once-initialisation of another word.
#ifndef THREAD_VORNEL_ONCE_H_
#define THREAD_VORNEL_ONCE_H_

#include <atomic>
#include <cstdint>

#include "core/base/internal/call_once.h"
#include "core/base/internal/scheduling_mode.h"

inline constexpr uint32_t kVornelOnceDone = core::base_internal::kOnceDone;

// Runs `func` when given, else func_with_arg(arg), once for `control`, in `mode` (kernel-only
// keeps the caller from cooperative rescheduling meanwhile).
void VornelOnceInternalInit(std::atomic<uint32_t>* control, void (*func)(),
                            void (*func_with_arg)(void*), void* arg,
                            core::base_internal::SchedulingMode mode);

// The same for a plain function, in the cooperative-and-kernel mode.
void VornelOnceInternalInitSchedCoopAndKernel(std::atomic<uint32_t>* control, void (*func)());

// The metrics set-up of fibres; there are no fibre metrics, so it does nothing.
void Thread_Fiber_InitPylonex();

#endif  // THREAD_VORNEL_ONCE_H_
