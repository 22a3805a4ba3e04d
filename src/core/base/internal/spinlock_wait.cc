#include "core/base/internal/spinlock_wait.h"

namespace core {
namespace base_internal {
namespace {
// The generator state behind SpinLockSuggestedDelayNS; races between threads are harmless.
std::atomic<uint64_t> delay_rand{0};

constexpr int kMinDelayNanos = 128 << 10;  // 131072
constexpr int kMaxDelayShiftLoop = 32;
}  // namespace

uint32_t SpinLockWait(std::atomic<uint32_t>* w, int n, const SpinLockWaitTransition trans[],
                      SchedulingMode scheduling_mode) {
  int loop = 0;
  for (;;) {
    uint32_t v = w->load(std::memory_order_acquire);
    int i;
    for (i = 0; i != n && v != trans[i].from; ++i) {
    }
    if (i == n) {
      SpinLockDelay(w, v, ++loop, scheduling_mode);  // no matching transition
    } else if (trans[i].to == v ||                   // null transition
               w->compare_exchange_strong(v, trans[i].to, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      if (trans[i].done) return v;
    }
  }
}

int SpinLockSuggestedDelayNS(int loop) {
  // The linear congruential step of nrand48.
  uint64_t r = delay_rand.load(std::memory_order_relaxed);
  r = 0x5DEECE66DLL * r + 0xB;
  delay_rand.store(r, std::memory_order_relaxed);

  if (static_cast<unsigned>(loop) > 31) loop = kMaxDelayShiftLoop;
  int delay = kMinDelayNanos << (loop / 8);
  // In [delay, 2 * delay): delay is a power of two, so (delay - 1) masks the random low bits.
  return delay | ((delay - 1) & static_cast<int>(static_cast<uint32_t>(r)));
}

}  // namespace base_internal
}  // namespace core
