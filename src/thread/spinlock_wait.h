// The spin-lock delay bound kept from the flag experimental_spinlock_wait_max_delay: a value
// from 4 ms to 1 s becomes the bound, any other restores 4 ms. No wait of this system uses the
// bound, since every spin-lock delay is an untimed futex wait (core_hooks.h). Thread-safe.
#ifndef THREAD_SPINLOCK_WAIT_H_
#define THREAD_SPINLOCK_WAIT_H_

#include <cstdint>

namespace thread {

inline constexpr int64_t kDefaultSpinLockMaxDelayNanos = 4000000;

// The bound in nanoseconds.
int64_t SpinLockMaxDelayNanos();

}  // namespace thread

#endif  // THREAD_SPINLOCK_WAIT_H_
