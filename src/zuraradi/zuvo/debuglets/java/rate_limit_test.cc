/*
 * Checks the capacity and fill rate of the buckets both factories make at default, fractional,
 * out-of-range and NaN flags, and for a type outside the enum. Tests that change the flags do so
 * before making a bucket, because the factories read them only then, and a saver restores these
 * process-wide values. The CPU count test needs its own process, since the count is logged once
 * per process.
 */
#include "zuraradi/zuvo/debuglets/java/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

// Restores the three flags when a test is done.
struct CostFlagsSaver {
  ~CostFlagsSaver() {
    FLAGS_max_condition_cost = condition_cost;
    FLAGS_max_dynamic_log_rate = log_rate;
    FLAGS_max_dynamic_log_bytes_rate = log_bytes_rate;
  }
  // Read when the saver is constructed, so declare the saver before the first flag assignment;
  // otherwise the changed values are the ones restored.
  const double condition_cost = FLAGS_max_condition_cost;
  const double log_rate = FLAGS_max_dynamic_log_rate;
  const double log_bytes_rate = FLAGS_max_dynamic_log_bytes_rate;
};

TEST_CASE("Cost limiters with the default flags") {
  struct Case {
    bool global;
    CostLimitType type;
    int64_t capacity;
    int64_t fill_rate;
  };
  // The condition rows follow from 0.01 * 1e9 = 10000000 nanoseconds per second, with a tenth of
  // that as capacity. A breakpoint's bucket keeps the global capacity and halves only the fill
  // rate.
  const Case cases[] = {
      {true, kConditionCost, 1000000, 10000000}, {true, kDynamicLogCalls, 24, 12},
      {true, kDynamicLogBytes, 40960, 20480},    {false, kConditionCost, 1000000, 5000000},
      {false, kDynamicLogCalls, 24, 6},          {false, kDynamicLogBytes, 40960, 10240},
  };
  for (const Case& c : cases) {
    CAPTURE(c.global);
    CAPTURE(static_cast<int>(c.type));
    std::unique_ptr<LeakyBucket> bucket =
        c.global ? CreateGlobalCostLimiter(c.type) : CreatePerBreakpointCostLimiter(c.type);
    REQUIRE(bucket != nullptr);
    EXPECT_EQ(bucket->capacity(), c.capacity);
    EXPECT_EQ(bucket->fill_rate(), c.fill_rate);
    // A new bucket is full.
    EXPECT(bucket->RequestTokens(c.capacity));
  }
}

TEST_CASE("Cost limiters truncate the rate flags before doubling them") {
  CostFlagsSaver saver;
  FLAGS_max_dynamic_log_rate = 12.5;
  FLAGS_max_dynamic_log_bytes_rate = 101.9;
  FLAGS_max_condition_cost = 0.02;
  std::unique_ptr<LeakyBucket> calls = CreateGlobalCostLimiter(kDynamicLogCalls);
  EXPECT_EQ(calls->capacity(), 24);
  EXPECT_EQ(calls->fill_rate(), 12);
  std::unique_ptr<LeakyBucket> own_calls = CreatePerBreakpointCostLimiter(kDynamicLogCalls);
  EXPECT_EQ(own_calls->capacity(), 24);
  EXPECT_EQ(own_calls->fill_rate(), 6);
  // 101.9 is cut to 101 first, so the capacity is 202, where doubling first would give 203;
  // integer halving of 101 gives 50.
  std::unique_ptr<LeakyBucket> own_bytes = CreatePerBreakpointCostLimiter(kDynamicLogBytes);
  EXPECT_EQ(own_bytes->capacity(), 202);
  EXPECT_EQ(own_bytes->fill_rate(), 50);
  std::unique_ptr<LeakyBucket> cost = CreateGlobalCostLimiter(kConditionCost);
  EXPECT_EQ(cost->capacity(), 2000000);
  EXPECT_EQ(cost->fill_rate(), 20000000);
}

TEST_CASE("Cost limiters saturate flags beyond the rates a bucket holds") {
  CostFlagsSaver saver;
  constexpr int64_t kHugeRate = int64_t{1} << 60;  // far more than any traffic
  struct Case {
    const char* name;
    double log_rate;
    double condition_cost;
    bool grants;  // a request of one token passes
  };
  // 5e18 fits in an int64_t but twice it does not, so the rate has to saturate before it is
  // doubled. A condition cost of 5e9 reaches the same rate after the factor 1e9.
  const Case cases[] = {
      {"rates past the integers", 1e30, 1e12, true},
      {"infinite rates", std::numeric_limits<double>::infinity(),
       std::numeric_limits<double>::infinity(), true},
      {"just past twice the largest rate", 5e18, 5e9, true},
      {"negative rates past the integers", -1e30, -1e12, false},
      {"not a number", std::nan(""), std::nan(""), false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    FLAGS_max_dynamic_log_rate = c.log_rate;
    FLAGS_max_dynamic_log_bytes_rate = c.log_rate;
    FLAGS_max_condition_cost = c.condition_cost;
    for (const CostLimitType type : {kDynamicLogCalls, kDynamicLogBytes, kConditionCost}) {
      CAPTURE(static_cast<int>(type));
      std::unique_ptr<LeakyBucket> buckets[] = {CreateGlobalCostLimiter(type),
                                                 CreatePerBreakpointCostLimiter(type)};
      for (const std::unique_ptr<LeakyBucket>& bucket : buckets) {
        EXPECT_EQ(bucket->RequestTokens(1), c.grants);
        if (c.grants) {
          // A saturated rate is just under 2^62, so even a breakpoint's half exceeds 2^60. The
          // condition capacity is a tenth of the rate, hence the division by 10.
          EXPECT_GE(bucket->capacity(), kHugeRate / 10);
          EXPECT_GE(bucket->fill_rate(), kHugeRate);
        } else {
          EXPECT_LE(bucket->capacity(), 0);
        }
      }
    }
  }
}

TEST_CASE("Cost limiters of an unknown type refuse everything") {
  // 3 still lies in the value range of an enum whose largest enumerator is 2, so the cast is
  // defined; it matches no case in either factory.
  const auto unknown = static_cast<CostLimitType>(3);
  std::unique_ptr<LeakyBucket> buckets[] = {CreateGlobalCostLimiter(unknown),
                                             CreatePerBreakpointCostLimiter(unknown)};
  for (const std::unique_ptr<LeakyBucket>& bucket : buckets) {
    EXPECT_EQ(bucket->capacity(), 0);
    EXPECT_FALSE(bucket->RequestTokens(1));
  }
}

FRESH_PROCESS_TEST_CASE(CpuCountLoggedOnce, "The CPU count is read and logged once per process") {
  ::testing::LogRecords records({"rate_limit.cc"});
  for (int i = 0; i < 3; ++i) {
    // The first pass reads and logs the count; the later two reuse the stored value, so two lines
    // are expected in total.
    std::unique_ptr<LeakyBucket> bucket = CreateGlobalCostLimiter(kConditionCost);
    EXPECT_EQ(bucket->capacity(), 1000000);  // one CPU's worth, whatever the machine has
  }
  std::vector<std::string> lines = records.Take();
  REQUIRE_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("I CPU count: ", 0), 0u);
  // The prefix matched above is 13 characters long, so the number starts there; a failed affinity
  // call would have logged 0.
  EXPECT_GT(std::stoi(lines[0].substr(13)), 0);
  EXPECT_EQ(lines[1], "I Adjusted CPU count: 1");
}

}  // namespace
}  // namespace zuraradi::zuvo
