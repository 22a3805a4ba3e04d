// MovingAverage: the mean of the last `window` samples, safe to use from any thread. One mutex
// serialises the additions; the mean and whether the window is full are published when an
// addition changes them, so that reading them takes no lock (a breakpoint reads them at every hit
// of its condition). The condition-cost estimate of a breakpoint averages the last 32 timed evaluations.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_MOVING_AVERAGE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_MOVING_AVERAGE_H_

#include <atomic>
#include <cstdint>
#include <deque>

#include "core/synchronization/mutex.h"

namespace zuraradi::zuvo {

class MovingAverage {
 public:
  explicit MovingAverage(int window) : window_(window) {}
  MovingAverage(const MovingAverage&) = delete;
  MovingAverage& operator=(const MovingAverage&) = delete;

  // Adds a sample, dropping the oldest once the window is full.
  void Add(int64_t sample);
  // The sum of the samples over their count in unsigned integer division; 0 without samples.
  int64_t Average() const;
  // True once the window holds `window` samples.
  bool IsFilled() const;

 private:
  const int window_;
  mutable core::Mutex mu_;
  std::deque<int64_t> samples_;  // guarded by mu_, oldest first
  int64_t sum_ = 0;              // guarded by mu_: the sum of samples_
  // Written under mu_ after an addition that changes them: Average() and IsFilled() of samples_.
  // On a cache line of their own, apart from what every addition writes: each hit of a condition
  // on any thread reads them.
  struct alignas(64) Published {
    std::atomic<int64_t> average{0};
    std::atomic<bool> filled{false};
  };
  Published published_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_MOVING_AVERAGE_H_
