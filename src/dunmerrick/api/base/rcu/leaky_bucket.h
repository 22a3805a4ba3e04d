// The rate limiter of the read-copy-update callback thread's epoch switches: a leaky bucket of
// `capacity` tokens refilled one per `interval`. Wait blocks while the bucket is empty (or in
// debt); Charge takes tokens after the fact, down to a debt of `capacity`. Not thread-safe: one
// thread (the callback thread) uses it.
#ifndef DUNMERRICK_API_BASE_RCU_LEAKY_BUCKET_H_
#define DUNMERRICK_API_BASE_RCU_LEAKY_BUCKET_H_

#include <cstdint>

namespace dunmerrick {
namespace api {
namespace base {
namespace rcu {
namespace internal {

class LeakyBucket {
 public:
  // A full bucket; the last refill is now.
  LeakyBucket(int64_t capacity, int64_t interval_nanos);

  // Returns once the bucket holds a token, sleeping for the refills it waits for. Whole intervals
  // elapsed since the last refill add one token each; the rest of the interval is dropped.
  void Wait();
  // Takes `n` tokens; the debt stops at the capacity.
  void Charge(int64_t n);

  int64_t tokens() const { return tokens_; }

 private:
  const int64_t capacity_;
  const int64_t interval_nanos_;
  int64_t tokens_;
  int64_t last_refill_nanos_;
};

}  // namespace internal
}  // namespace rcu
}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_RCU_LEAKY_BUCKET_H_
