// LeakyBucket: a token bucket that any number of threads draw on at once. A request is granted
// when the tokens it asks for are there; granted tokens are gone for good. The bucket holds at
// most `capacity` tokens and gains `fill_rate` tokens per second, counted in the nanoseconds of
// its clock (the monotonic clock unless a test supplies one).
//
// The granted path is one atomic subtraction: no lock, no clock. Only a request that finds the
// bucket short takes the mutex, reads the clock and refills the bucket for the time passed since
// the last refill, carrying fractions of tokens to the next one. A refused request gives back what
// it took. The count may dip below zero while requests are in flight, so a request can be refused
// even though another thread refills right after; a refill never lifts the bucket above capacity.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_LEAKY_BUCKET_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_LEAKY_BUCKET_H_

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zuraradi::zuvo {

class LeakyBucket {
 public:
  using NanosClock = int64_t (*)();

  // The monotonic clock in nanoseconds.
  static int64_t MonotonicNanos();

  // A full bucket: `capacity` tokens, refilled at `fill_rate` tokens per second.
  LeakyBucket(int64_t capacity, int64_t fill_rate, NanosClock clock = MonotonicNanos);
  LeakyBucket(const LeakyBucket&) = delete;
  LeakyBucket& operator=(const LeakyBucket&) = delete;

  // Takes `tokens` and returns true when they are available; otherwise takes nothing. A request
  // above the capacity is always refused.
  bool RequestTokens(int64_t tokens) {
    if (tokens > capacity_) return false;
    if (tokens_.fetch_sub(tokens, std::memory_order_relaxed) - tokens >= 0) return true;
    return RequestTokensSlow(tokens);
  }

  int64_t capacity() const { return capacity_; }
  int64_t fill_rate() const { return fill_rate_; }

 private:
  // The bucket was short after `tokens` were subtracted: refill and decide.
  bool RequestTokensSlow(int64_t tokens);

  std::mutex mu_;  // serialises refills
  std::atomic<int64_t> tokens_;
  const int64_t capacity_;
  double fraction_ = 0;  // guarded by mu_: tokens carried from the last refill
  const int64_t fill_rate_;
  int64_t last_refill_ns_;  // guarded by mu_
  const NanosClock clock_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_LEAKY_BUCKET_H_
