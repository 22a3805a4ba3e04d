#include "core/time/clock.h"

#include <time.h>

#include "core/base/internal/fork_locks.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/unscaledcycleclock.h"
#include "core/time/internal/wall_clock.h"

namespace core {

namespace {

struct HardwareClockSource {
  static uint64_t Cycles() {
    return static_cast<uint64_t>(base_internal::UnscaledCycleClock::Now());
  }
  static uint64_t KernelNanos() {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
      raw_log_internal::RawLog(LogSeverity::kFatal, "get_current_time_posix", 17,
                               "Check %s failed: %s", "clock_gettime(CLOCK_REALTIME, &ts) == 0",
                               "Failed to read real-time clock.");
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
  }
};

constinit time_internal::WallClock<HardwareClockSource> time_state;

void WallClockLockBeforeFork() { time_state.LockForFork(); }
void WallClockUnlockAfterFork() { time_state.UnlockAfterFork(); }

// Registered among the static initialisers: a fork that met another thread inside the clock's
// slow path would otherwise leave the child's first slow read waiting forever. The clock is read
// under the other fork locks (the allocator's sampling, the log writers), so it is the innermost.
[[maybe_unused]] const bool wall_clock_fork_handlers = base_internal::RegisterForkLocks(
    base_internal::ForkLockRank::kWallClock, &WallClockLockBeforeFork, &WallClockUnlockAfterFork,
    &WallClockUnlockAfterFork);

}  // namespace

int64_t GetCurrentTimeNanos() { return time_state.GetCurrentTimeNanos(); }

Time Now() { return time_internal::FromUnixDuration(Nanoseconds(GetCurrentTimeNanos())); }

}  // namespace core
