/*
 * Keeps a running sum of the newest samples under a mutex and publishes their average, and whether
 * the window is full, through atomics, so that readers take no lock.
 */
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
  // Stored only when changed: a store takes the line from every reader's cache.
  const auto average = static_cast<int64_t>(static_cast<uint64_t>(sum_) / samples_.size());
  if (published_.average.load(std::memory_order_relaxed) != average) {
    published_.average.store(average, std::memory_order_relaxed);
  }
  const bool filled = static_cast<int64_t>(samples_.size()) == window_;
  if (published_.filled.load(std::memory_order_relaxed) != filled) {
    // Pairs with the acquire in IsFilled: a reader that sees true also sees the average stored
    // above, or a later one.
    published_.filled.store(filled, std::memory_order_release);
  }
}

int64_t MovingAverage::Average() const {
  return published_.average.load(std::memory_order_relaxed);
}

bool MovingAverage::IsFilled() const { return published_.filled.load(std::memory_order_acquire); }

}  // namespace zuraradi::zuvo
