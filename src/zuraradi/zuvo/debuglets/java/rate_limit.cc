#include "zuraradi/zuvo/debuglets/java/rate_limit.h"

#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/log/log.h"

VORNEL_DEFINE_double(max_condition_cost, 0.01,
                     "maximum cost in percentage of CPU consumption of condition evaluation");
VORNEL_DEFINE_double(max_dynamic_log_rate, 12.0,
                     "maximum rate of dynamic log entries in this process; short bursts are "
                     "allowed to exceed this limit");
VORNEL_DEFINE_double(max_dynamic_log_bytes_rate, 20480.0,
                     "maximum rate of dynamic log bytes in this process; short bursts are allowed "
                     "to exceed this limit");

namespace zuraradi::zuvo {

namespace {

constexpr double kNanosPerSecondForCost = 1e9;
// The burst of condition cost a bucket allows, as a fraction of its one-second budget.
constexpr double kConditionBurstFraction = 0.1;

// The CPUs the condition budget is counted for, read once. The process is allowed the budget of
// a single CPU, however many it may run on; the count read is logged all the same.
int64_t AdjustedCpuCount() {
  static const int64_t adjusted = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    int count = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) count = CPU_COUNT(&set);
    LOG(INFO) << "CPU count: " << count;
    constexpr int64_t kAdjusted = 1;
    LOG(INFO) << "Adjusted CPU count: " << kAdjusted;
    return kAdjusted;
  }();
  return adjusted;
}

std::atomic<LeakyBucket::NanosClock> cost_limiter_clock{nullptr};

// A bucket on the clock in force.
std::unique_ptr<LeakyBucket> NewCostBucket(int64_t capacity, int64_t fill_rate) {
  LeakyBucket::NanosClock clock = cost_limiter_clock.load();
  return std::make_unique<LeakyBucket>(capacity, fill_rate,
                                       clock == nullptr ? LeakyBucket::MonotonicNanos : clock);
}

// The largest rate a flag gives: twice it, the capacity of a log bucket, still fits.
constexpr int64_t kMaxCostRate = std::numeric_limits<int64_t>::max() / 2;

// A flag's rate in whole tokens, truncated. A flag beyond the rates a bucket can hold saturates
// (a huge flag means no limit, not a wrapped one that refuses everything), and one that is no
// number gives 0.
int64_t RateFromFlagValue(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(kMaxCostRate)) return kMaxCostRate;
  if (value <= -static_cast<double>(kMaxCostRate)) return -kMaxCostRate;
  return static_cast<int64_t>(value);
}

// max_condition_cost as nanoseconds of CPU per second.
int64_t ConditionCostNanosPerSecond() {
  return RateFromFlagValue(FLAGS_max_condition_cost * kNanosPerSecondForCost);
}

int64_t ConditionCostBurstNanos() {
  return static_cast<int64_t>(static_cast<double>(ConditionCostNanosPerSecond()) *
                              kConditionBurstFraction);
}

}  // namespace

std::unique_ptr<LeakyBucket> CreateGlobalCostLimiter(CostLimitType type) {
  switch (type) {
    case kConditionCost: {
      const int64_t cpus = AdjustedCpuCount();
      return NewCostBucket(cpus * ConditionCostBurstNanos(), cpus * ConditionCostNanosPerSecond());
    }
    case kDynamicLogCalls: {
      const int64_t rate = RateFromFlagValue(FLAGS_max_dynamic_log_rate);
      return NewCostBucket(2 * rate, rate);
    }
    case kDynamicLogBytes: {
      const int64_t rate = RateFromFlagValue(FLAGS_max_dynamic_log_bytes_rate);
      return NewCostBucket(2 * rate, rate);
    }
  }
  return NewCostBucket(0, 0);
}

std::unique_ptr<LeakyBucket> CreatePerBreakpointCostLimiter(CostLimitType type) {
  switch (type) {
    case kConditionCost:
      return NewCostBucket(ConditionCostBurstNanos(), ConditionCostNanosPerSecond() / 2);
    case kDynamicLogCalls: {
      const int64_t rate = RateFromFlagValue(FLAGS_max_dynamic_log_rate);
      return NewCostBucket(2 * rate, rate / 2);
    }
    case kDynamicLogBytes: {
      const int64_t rate = RateFromFlagValue(FLAGS_max_dynamic_log_bytes_rate);
      return NewCostBucket(2 * rate, rate / 2);
    }
  }
  return NewCostBucket(0, 0);
}

void SetCostLimiterClockForTesting(LeakyBucket::NanosClock clock) { cost_limiter_clock = clock; }

}  // namespace zuraradi::zuvo
