/*
 * Keeps the flag's spin-lock delay bound in an atomic, so that readers load one integer instead of
 * reading the flag; the flag's update callback refreshes it.
 */
#include "thread/spinlock_wait.h"

#include <atomic>

#include "core/flags/flag.h"
#include "core/time/duration.h"

// Anchor named by the library's link options so that the flag is always registered.
extern "C" {
int VornelThreadSpinLockWaitLinked = 0;
}

namespace {

std::atomic<int64_t> max_delay_nanos{thread::kDefaultSpinLockMaxDelayNanos};

// Declared early because the flag's definition names it, while its body needs the flag.
void OnMaxDelayChange();

}  // namespace

CORE_FLAG(core::Duration, experimental_spinlock_wait_max_delay, core::Milliseconds(4),
          "The maximum spinlock sleep/delay. The valid range is [4ms - 1s].")
    .OnUpdate(&OnMaxDelayChange);

namespace {

void OnMaxDelayChange() {
  const core::Duration d = core::GetFlag(FLAGS_experimental_spinlock_wait_max_delay);
  const bool valid = d >= core::Milliseconds(4) && d <= core::Seconds(1);
  // Both ends count as valid: 1 s stores 1000000000, while 1001 ms stores 4000000. Relaxed order
  // suffices, as no other data is published with the value.
  max_delay_nanos.store(valid ? core::ToInt64Nanoseconds(d) : thread::kDefaultSpinLockMaxDelayNanos,
                        std::memory_order_relaxed);
}

}  // namespace

namespace thread {

int64_t SpinLockMaxDelayNanos() { return max_delay_nanos.load(std::memory_order_relaxed); }

}  // namespace thread
