// Rate-limiting states of LOG_EVERY_N, LOG_FIRST_N, LOG_EVERY_POW_2 and LOG_EVERY_N_SEC. Each
// statement keeps one in a static of its own. Counters use a plain load and store: an increment
// lost under contention is accepted.
#ifndef CORE_LOG_INTERNAL_CONDITIONS_H_
#define CORE_LOG_INTERNAL_CONDITIONS_H_

#include <atomic>
#include <cstdint>

namespace core {
namespace log_internal {

class LogEveryNState {
 public:
  // True on calls 1, n + 1, 2n + 1, ...; always false for n <= 0.
  bool ShouldLog(int n);
  uint32_t counter() const { return counter_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> counter_{0};
};

class LogFirstNState {
 public:
  // True on the first n calls.
  bool ShouldLog(int n);
  uint32_t counter() const { return counter_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> counter_{0};
};

class LogEveryPow2State {
 public:
  // True on calls 1, 2, 4, 8, ...
  bool ShouldLog();
  uint32_t counter() const { return counter_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> counter_{0};
};

class LogEveryNSecState {
 public:
  // True for one caller per interval of `seconds`.
  bool ShouldLog(double seconds);
  uint32_t counter() const { return counter_.load(std::memory_order_relaxed); }
  // Forgets the interval in progress and the count: the next caller logs. For tests.
  void ResetForTesting() {
    counter_.store(0, std::memory_order_relaxed);
    next_log_time_cycles_.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> counter_{0};
  std::atomic<int64_t> next_log_time_cycles_{0};
};

}  // namespace log_internal
}  // namespace core

#endif  // CORE_LOG_INTERNAL_CONDITIONS_H_
