// PerDomainCounters: a domain's block of fibre counters, one row per measure and one column per
// fibre kind. Allocated zeroed by the domain's factory and shared through the domain's counters
// pointer. Counters are changed with relaxed atomic adds from any thread.
#ifndef THREAD_FIBER_INTERNAL_PER_DOMAIN_COUNTERS_H_
#define THREAD_FIBER_INTERNAL_PER_DOMAIN_COUNTERS_H_

#include <atomic>
#include <cstdint>

namespace thread {
namespace internal {

struct PerDomainCounters {
  enum Row : int {
    kCreated = 0,
    kCancelled = 1,
    kDeadlineExpired = 2,
    kFinished = 3,
    kAlive = 4,
    kBodiesRunning = 5,
  };
  static constexpr int kNumRows = 6;
  static constexpr int kNumKinds = 8;

  std::atomic<int64_t> counters[kNumRows][kNumKinds] = {};
};

}  // namespace internal
}  // namespace thread

#endif  // THREAD_FIBER_INTERNAL_PER_DOMAIN_COUNTERS_H_
