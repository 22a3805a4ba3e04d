// The wall clock's interpolation machinery: nanoseconds since the epoch from the time-stamp
// counter, re-fitted against the kernel's real-time clock about every two seconds.
//
// Readers never lock and never write: the five sample words are published under the sequence
// word `seq_` (even when stable), so a reader whose two reads of `seq_` agree and are even, and
// whose counter lies within `cycles_until_resample_` of the sample's base, interpolates without a
// system call. Everything else goes through the slow path, serialised by a kernel-only spin lock.
//
// `Source` supplies two static functions: `uint64_t Cycles()` (the counter) and
// `uint64_t KernelNanos()` (the real-time clock, nanoseconds since the epoch). The process-wide
// instance uses the hardware counter and clock_gettime; tests drive their own instances with a
// scripted source. An instance is constant-initialised and usable before main.
#ifndef CORE_TIME_INTERNAL_WALL_CLOCK_H_
#define CORE_TIME_INTERNAL_WALL_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "core/base/internal/spinlock.h"

namespace core {
namespace time_internal {

// A plain copy of the last sample, taken under the lock.
struct TimeSample {
  uint64_t kernel_ns;
  uint64_t estimate_ns;
  uint64_t estimate_cycles;
  uint64_t scaled_ns_per_cycle;
  uint64_t cycles_until_resample;
};

// (a << 30) / b without overflow: a is shifted left as far as it goes (at most 30 bits) and b
// right by the rest; 0 when b vanishes.
inline uint64_t SafeDivideAndScale(uint64_t a, uint64_t b) {
  int safe_shift = 30;
  while (((a << safe_shift) >> safe_shift) != a) --safe_shift;
  const uint64_t scaled_b = b >> (30 - safe_shift);
  return scaled_b != 0 ? (a << safe_shift) / scaled_b : 0;
}

template <typename Source>
class alignas(64) WallClock {
 public:
  constexpr WallClock() = default;
  WallClock(const WallClock&) = delete;
  WallClock& operator=(const WallClock&) = delete;

  int64_t GetCurrentTimeNanos() {
    const uint64_t now_cycles = Source::Cycles();
    const uint64_t seq_read0 = seq_.load(std::memory_order_acquire);
    const uint64_t base_ns = estimate_ns_.load(std::memory_order_relaxed);
    const uint64_t base_cycles = estimate_cycles_.load(std::memory_order_relaxed);
    const uint64_t slope = scaled_ns_per_cycle_.load(std::memory_order_relaxed);
    const uint64_t until = cycles_until_resample_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t seq_read1 = seq_.load(std::memory_order_relaxed);
    // A counter below the base wraps to a huge delta and so falls to the slow path.
    const uint64_t delta = now_cycles - base_cycles;
    if (seq_read0 == seq_read1 && (seq_read0 & 1) == 0 && delta < until) {
      return static_cast<int64_t>(base_ns + ((delta * slope) >> 30));
    }
    return GetCurrentTimeNanosSlowPath();
  }

  // Held across fork by the clock's fork handlers, so that a child never inherits the lock from a
  // thread that was re-fitting the clock and does not exist there.
  void LockForFork() { lock_.Lock(); }
  void UnlockAfterFork() { lock_.Unlock(); }

  // Calibration state, for tests.
  uint64_t cycles_until_resample() const {
    return cycles_until_resample_.load(std::memory_order_relaxed);
  }
  uint64_t kernel_read_cycles_estimate() const {
    return kernel_read_cycles_estimate_.load(std::memory_order_relaxed);
  }

 private:
  // The planned distance between samples: 2000 * 2^20 ns, about 2.1 s.
  static constexpr uint64_t kMinNSBetweenSamples = 2000 << 20;
  static constexpr uint64_t kMaxSampleGapNs = 5'000'000'000;
  static constexpr uint64_t kMinCalibrationGapNs = 500'000'000;
  static constexpr uint64_t kMinCalibrationGapCycles = 50;
  static constexpr int64_t kMaxCorrectableErrorNs = 100'000'000;
  static constexpr uint64_t kMaxKernelReadEstimate = 1'000'000;
  static constexpr int kSlowReadsBeforeRaise = 20;
  static constexpr uint64_t kMaxBackwardStepCycles = 65'536;

  __attribute__((noinline)) int64_t GetCurrentTimeNanosSlowPath();
  uint64_t UpdateLastSample(uint64_t now_cycles, uint64_t now_ns, uint64_t delta_cycles,
                            const TimeSample& sample);
  // Reads the kernel clock bracketed by two counter reads; returns the kernel time and sets
  // `cycles` to the counter after the read.
  uint64_t ReadKernelTime(uint64_t* cycles);

  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> kernel_ns_{0};
  std::atomic<uint64_t> estimate_ns_{0};
  std::atomic<uint64_t> estimate_cycles_{0};
  std::atomic<uint64_t> scaled_ns_per_cycle_{0};
  std::atomic<uint64_t> cycles_until_resample_{0};
  uint64_t last_kernel_read_cycles_ = 0;  // guarded by lock_
  std::atomic<uint64_t> kernel_read_cycles_estimate_{10'000};
  std::atomic<uint32_t> kernel_read_faster_count_{0};
  base_internal::SpinLock lock_{base_internal::kKernelOnly};
};

template <typename Source>
uint64_t WallClock<Source>::ReadKernelTime(uint64_t* cycles) {
  uint64_t estimate = kernel_read_cycles_estimate_.load(std::memory_order_relaxed);
  int slow_reads = 0;
  uint64_t now_ns;
  uint64_t before;
  uint64_t after;
  uint64_t elapsed;
  do {
    before = Source::Cycles();
    now_ns = Source::KernelNanos();
    after = Source::Cycles();
    elapsed = after - before;
    if (elapsed >= estimate && ++slow_reads == kSlowReadsBeforeRaise) {
      // The reads keep taking longer than expected: the estimate is too low.
      slow_reads = 0;
      if (estimate < kMaxKernelReadEstimate) {
        estimate = (estimate + 1) * 2;
        kernel_read_cycles_estimate_.store(estimate, std::memory_order_relaxed);
      }
    }
    // A read interrupted for longer than expected cannot be placed on the counter's line; nor can
    // one whose counter is slightly behind the previous read (another core's counter).
  } while (elapsed >= estimate || last_kernel_read_cycles_ - after < kMaxBackwardStepCycles);

  // Reads well under the estimate, four in a row, lower it by an eighth.
  if (estimate / 2 < elapsed) {
    kernel_read_faster_count_.store(0, std::memory_order_relaxed);
  } else {
    const uint32_t faster = kernel_read_faster_count_.load(std::memory_order_relaxed);
    kernel_read_faster_count_.store(faster + 1, std::memory_order_relaxed);
    if (faster >= 3) {
      kernel_read_cycles_estimate_.store(estimate - estimate / 8, std::memory_order_relaxed);
      kernel_read_faster_count_.store(0, std::memory_order_relaxed);
    }
  }
  *cycles = after;
  return now_ns;
}

template <typename Source>
int64_t WallClock<Source>::GetCurrentTimeNanosSlowPath() {
  base_internal::SpinLockHolder holder(&lock_);
  uint64_t now_cycles;
  const uint64_t now_ns = ReadKernelTime(&now_cycles);
  last_kernel_read_cycles_ = now_cycles;

  TimeSample sample;
  sample.kernel_ns = kernel_ns_.load(std::memory_order_relaxed);
  sample.estimate_ns = estimate_ns_.load(std::memory_order_relaxed);
  sample.estimate_cycles = estimate_cycles_.load(std::memory_order_relaxed);
  sample.scaled_ns_per_cycle = scaled_ns_per_cycle_.load(std::memory_order_relaxed);
  sample.cycles_until_resample = cycles_until_resample_.load(std::memory_order_relaxed);

  const uint64_t delta_cycles = now_cycles - sample.estimate_cycles;
  if (delta_cycles < sample.cycles_until_resample) {
    // Another thread refreshed the line while this one waited for the lock.
    return static_cast<int64_t>(sample.estimate_ns +
                                ((delta_cycles * sample.scaled_ns_per_cycle) >> 30));
  }
  return static_cast<int64_t>(UpdateLastSample(now_cycles, now_ns, delta_cycles, sample));
}

template <typename Source>
uint64_t WallClock<Source>::UpdateLastSample(uint64_t now_cycles, uint64_t now_ns,
                                             uint64_t delta_cycles, const TimeSample& sample) {
  uint64_t estimated_ns = now_ns;
  const uint64_t old_seq = seq_.load(std::memory_order_relaxed);
  seq_.store(old_seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);

  if (sample.kernel_ns == 0 || sample.kernel_ns + kMaxSampleGapNs < now_ns ||
      now_ns < sample.kernel_ns || now_cycles < sample.estimate_cycles) {
    // First sample, a long gap, or a clock that went back: start a new line.
    kernel_ns_.store(now_ns, std::memory_order_relaxed);
    estimate_ns_.store(now_ns, std::memory_order_relaxed);
    estimate_cycles_.store(now_cycles, std::memory_order_relaxed);
    scaled_ns_per_cycle_.store(0, std::memory_order_relaxed);
    cycles_until_resample_.store(0, std::memory_order_relaxed);
  } else if (sample.kernel_ns + kMinCalibrationGapNs < now_ns &&
             sample.estimate_cycles + kMinCalibrationGapCycles < now_cycles) {
    if (sample.scaled_ns_per_cycle != 0) {
      // Where the old line puts now, with delta shifted down just enough not to overflow.
      int s = 0;
      uint64_t product;
      while (__builtin_mul_overflow(delta_cycles >> s, sample.scaled_ns_per_cycle, &product)) {
        ++s;
      }
      estimated_ns =
          sample.estimate_ns + (s <= 30 ? product >> (30 - s) : product << (s - 30));
    }
    const uint64_t measured_ns_per_cycle =
        SafeDivideAndScale(now_ns - sample.kernel_ns, delta_cycles);
    const uint64_t assumed_next_sample_delta_cycles =
        SafeDivideAndScale(kMinNSBetweenSamples, measured_ns_per_cycle);
    // Correct fifteen sixteenths of the error over the next interval.
    const int64_t diff_ns = static_cast<int64_t>(now_ns - estimated_ns);
    const uint64_t ns = kMinNSBetweenSamples + static_cast<uint64_t>(diff_ns - diff_ns / 16);
    const uint64_t slope = SafeDivideAndScale(ns, assumed_next_sample_delta_cycles);
    if (slope != 0 && -kMaxCorrectableErrorNs < diff_ns && diff_ns < kMaxCorrectableErrorNs) {
      scaled_ns_per_cycle_.store(slope, std::memory_order_relaxed);
      cycles_until_resample_.store(SafeDivideAndScale(kMinNSBetweenSamples, slope),
                                   std::memory_order_relaxed);
    } else {
      scaled_ns_per_cycle_.store(0, std::memory_order_relaxed);
      cycles_until_resample_.store(0, std::memory_order_relaxed);
      estimated_ns = now_ns;
    }
    kernel_ns_.store(now_ns, std::memory_order_relaxed);
    estimate_ns_.store(estimated_ns, std::memory_order_relaxed);
    estimate_cycles_.store(now_cycles, std::memory_order_relaxed);
  }

  seq_.store(old_seq + 2, std::memory_order_release);
  return estimated_ns;
}

}  // namespace time_internal
}  // namespace core

#endif  // CORE_TIME_INTERNAL_WALL_CLOCK_H_
