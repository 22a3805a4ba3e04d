#include "zuraradi/zuvo/debuglets/java/moving_average.h"

namespace zuraradi::zuvo {

void MovingAverage::Add(int64_t sample) {
  core::MutexLock lock(&mu_);
  if (static_cast<int64_t>(samples_.size()) >= window_ && !samples_.empty()) {
    sum_ -= samples_.front();
    samples_.pop_front();
  }
  samples_.push_back(sample);
  sum_ += sample;
  average_.store(static_cast<int64_t>(static_cast<uint64_t>(sum_) / samples_.size()),
                 std::memory_order_relaxed);
  filled_.store(static_cast<int64_t>(samples_.size()) == window_, std::memory_order_release);
}

int64_t MovingAverage::Average() const { return average_.load(std::memory_order_relaxed); }

bool MovingAverage::IsFilled() const { return filled_.load(std::memory_order_acquire); }

}  // namespace zuraradi::zuvo
