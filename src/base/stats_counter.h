// StatsCounter: a signed 64-bit count that many threads add to at once. Additions are locked
// atomic instructions; a read is a plain load and may miss additions still in flight.
#ifndef BASE_STATS_COUNTER_H_
#define BASE_STATS_COUNTER_H_

#include <atomic>
#include <cstdint>

namespace base {

class StatsCounter {
 public:
  StatsCounter() = default;
  StatsCounter(const StatsCounter&) = delete;
  StatsCounter& operator=(const StatsCounter&) = delete;

  void IncrementBy(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

}  // namespace base

#endif  // BASE_STATS_COUNTER_H_
