#include "zuraradi/zuvo/debuglets/java/leaky_bucket.h"

#include <time.h>

#include <algorithm>

namespace zuraradi::zuvo {

namespace {
constexpr double kNanosPerSecond = 1e9;
}  // namespace

int64_t LeakyBucket::MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

LeakyBucket::LeakyBucket(int64_t capacity, int64_t fill_rate, NanosClock clock)
    : tokens_(capacity),
      capacity_(capacity),
      fill_rate_(fill_rate),
      last_refill_ns_(clock()),
      clock_(clock) {}

bool LeakyBucket::RequestTokensSlow(int64_t tokens) {
  const int64_t now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread refilled while this one waited.
  if (tokens_.load(std::memory_order_relaxed) >= 0) return true;

  const int64_t elapsed_ns = now - last_refill_ns_;
  if (elapsed_ns <= 0) {
    if (tokens_.load(std::memory_order_relaxed) >= 0) return true;
    tokens_.fetch_add(tokens, std::memory_order_relaxed);
    return false;
  }
  last_refill_ns_ = now;
  const double capacity = static_cast<double>(capacity_);
  const double fresh =
      std::min(capacity,
               static_cast<double>(fill_rate_) / kNanosPerSecond * static_cast<double>(elapsed_ns)) +
      fraction_;
  // A refill of the whole capacity is the capacity exactly: the double of a large capacity may
  // lie below it (the bucket would never fill up) or above the largest integer.
  const int64_t whole = fresh >= capacity ? capacity_ : static_cast<int64_t>(fresh);
  // What would fill the bucket to capacity once this request is taken.
  const int64_t room = capacity_ - (tokens_.load(std::memory_order_relaxed) + tokens);
  int64_t added = whole;
  if (room < whole) {
    added = room;
    fraction_ = 0;
  } else {
    fraction_ = fresh - static_cast<double>(whole);
  }
  if (tokens_.fetch_add(added, std::memory_order_relaxed) + added >= 0) return true;
  tokens_.fetch_add(tokens, std::memory_order_relaxed);
  return false;
}

}  // namespace zuraradi::zuvo
