// The cost limits of breakpoints: buckets sized from three flags for three kinds of cost. The
// breakpoints manager owns one process-wide bucket of each kind; every breakpoint owns its own
// condition-cost bucket, and a log point a call bucket and a byte bucket besides. A breakpoint may
// use half of the process-wide rate; bursts of a tenth of a second of condition cost, or of two
// seconds of log traffic, pass.
//
// The factories read the flags when they make a bucket: a flag changed later affects only buckets
// made afterwards.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_RATE_LIMIT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_RATE_LIMIT_H_

#include <memory>

#include "base/commandlineflags.h"
#include "zuraradi/zuvo/debuglets/java/leaky_bucket.h"

VORNEL_DECLARE_double(max_condition_cost);
VORNEL_DECLARE_double(max_dynamic_log_rate);
VORNEL_DECLARE_double(max_dynamic_log_bytes_rate);

namespace zuraradi::zuvo {

enum CostLimitType {
  // Nanoseconds of thread CPU time spent evaluating conditions.
  kConditionCost = 0,
  // Dynamic log lines, one token each.
  kDynamicLogCalls = 1,
  // Bytes of dynamic log messages.
  kDynamicLogBytes = 2,
};

// The process-wide bucket for `type`; an unknown type gives a bucket that refuses everything.
std::unique_ptr<LeakyBucket> CreateGlobalCostLimiter(CostLimitType type);
// One breakpoint's bucket for `type`, with half of the process-wide rate.
std::unique_ptr<LeakyBucket> CreatePerBreakpointCostLimiter(CostLimitType type);

// For tests: the clock of the buckets made from now on; null restores the monotonic clock.
void SetCostLimiterClockForTesting(LeakyBucket::NanosClock clock);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_RATE_LIMIT_H_
