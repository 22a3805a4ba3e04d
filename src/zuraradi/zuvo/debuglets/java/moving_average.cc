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
}

int64_t MovingAverage::Average() const {
  core::MutexLock lock(&mu_);
  if (samples_.empty()) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(sum_) / samples_.size());
}

bool MovingAverage::IsFilled() const {
  core::MutexLock lock(&mu_);
  return static_cast<int64_t>(samples_.size()) == window_;
}

}  // namespace zuraradi::zuvo
