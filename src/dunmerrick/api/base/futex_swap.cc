/*
 * Wakes a waiter on one futex word and waits on another, choosing between a single kernel call and
 * two separate ones. The first call tries the combined operation, and its answer sets a
 * process-wide mode that later calls follow directly.
 */
#include "dunmerrick/api/base/futex_swap.h"

#include <linux/futex.h>
#include <sys/syscall.h>

#include <cerrno>

#include "core/base/internal/raw_logging.h"
#include "dunmerrick/api/base/vornel_syscall_backend.h"

namespace dunmerrick {
namespace api {
namespace base {

namespace {

// The production kernel's swap operation, process-private.
constexpr int kFutexSwap = 60;
constexpr int kFutexSwapPrivate = kFutexSwap | FUTEX_PRIVATE_FLAG;

// Relaxed order is enough because the mode guards no other data, and a thread that still reads the
// unknown value just probes again.
std::atomic<int> swap_mode{Futex::kSwapModeUnknown};

long FutexCall(std::atomic<int>* word, int op, int value, const timespec* timeout,
               std::atomic<int>* second) {
  return CurrentVornelSyscallBackend().raw_syscall(
      SYS_futex, reinterpret_cast<long>(word), op, value, reinterpret_cast<long>(timeout),
      reinterpret_cast<long>(second), 0);
}

// The wake must come first, since the wait may block until the woken thread acts. Its result is
// dropped; the caller sees only the wait's.
int WakeThenWait(std::atomic<int>* wait_word, int expected, const timespec* timeout,
                 std::atomic<int>* wake_word) {
  FutexCall(wake_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr);
  return static_cast<int>(FutexCall(wait_word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr));
}

}  // namespace

int Futex::SwapModeForTesting() { return swap_mode.load(std::memory_order_relaxed); }

int Futex::Swap(std::atomic<int>* wait_word, int expected, const timespec* timeout,
                std::atomic<int>* wake_word) {
  switch (swap_mode.load(std::memory_order_relaxed)) {
    case kSwapModeKernel:
      return static_cast<int>(
          FutexCall(wait_word, kFutexSwapPrivate, expected, timeout, wake_word));
    case kSwapModeWakeThenWait:
      return WakeThenWait(wait_word, expected, timeout, wake_word);
    case kSwapModeUnknown:
      break;
    default:
      RAW_LOG(FATAL, "Unexpected futex swap mode");
  }
  const int answer =
      static_cast<int>(FutexCall(wait_word, kFutexSwapPrivate, expected, timeout, wake_word));
  // A changed word (-EAGAIN) or an expired timeout also proves that the kernel carried out the
  // operation, so these settle the mode as success does.
  if (answer >= 0 || answer == -EAGAIN || answer == -ETIMEDOUT) {
    swap_mode.store(kSwapModeKernel, std::memory_order_relaxed);
    RAW_LOG(INFO, "Futex::Swap(): using QFUTEX_SWAP");
    return answer;
  }
  // An interrupted call leaves the mode unknown, and the next call probes again.
  if (answer == -EINTR) return answer;
  // The kernel rejected the operation without waking anyone, so both halves are still to be done
  // here.
  if (answer == -ENOSYS) {
    swap_mode.store(kSwapModeWakeThenWait, std::memory_order_relaxed);
    RAW_LOG(INFO, "Futex::Swap(): using FUTEX_WAKE + FUTEX_WAIT");
    return WakeThenWait(wait_word, expected, timeout, wake_word);
  }
  RAW_LOG(ERROR, "Unexpected error in futex_swap: %d", answer);
  return answer;
}

}  // namespace base
}  // namespace api
}  // namespace dunmerrick
