// Fuzz target: the cost limits of breakpoints (rate_limit.h) and the bucket they are made of
// (leaky_bucket.h), on any flag values and any bucket sizes.
//
// Input: three flag values (each a mode byte and eight bytes: the raw bits of a double, NaN and
// infinities included, or an ordinary value of thousandths), a bucket's capacity and fill rate
// (eight bytes each, not negative), a byte choosing which bucket the requests go to, then
// requests: a byte of choices (how long to wait, how many tokens to ask) and eight bytes of
// value. The six cost limiters must follow the header's sizes wherever the flags are ordinary:
// twice the truncated rate as capacity and the rate (half of it for a breakpoint) for log
// traffic, the flag's share of a second of CPU as rate and a tenth of it as capacity for
// conditions. Wherever the flag is not negative the sizes must not be: a larger flag never
// refuses more. On the chosen bucket, single-threaded on a clock moved by hand, a request above
// the capacity is refused, a request within it is granted on a new bucket and after the bucket
// had time to fill up, and the tokens granted never exceed the capacity plus the rate times the
// time passed.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/log/check.h"
#include "zuraradi/zuvo/debuglets/java/leaky_bucket.h"
#include "zuraradi/zuvo/debuglets/java/rate_limit.h"

namespace {

using zuraradi::zuvo::LeakyBucket;

constexpr long double kCostFuzzNanosPerSecond = 1e9L;
// Flags up to these sizes are ordinary: their rates and products stay exact enough in doubles.
constexpr double kCostFuzzOrdinaryLogRate = 1e12;
constexpr double kCostFuzzOrdinaryConditionCost = 1e3;
constexpr size_t kCostFuzzMaxRequests = 64;
// The relative error allowed to a refill's double arithmetic.
constexpr long double kCostFuzzRoundingSlack = 1e-9L;
constexpr int64_t kCostFuzzMaxWaitNanos = int64_t{1} << 40;
constexpr int64_t kCostFuzzStartNanos = int64_t{1} << 50;

int64_t cost_fuzz_now_ns = kCostFuzzStartNanos;
int64_t CostFuzzClock() { return cost_fuzz_now_ns; }

// Reads the input front to back; zeros once it is used up.
class CostFuzzInput {
 public:
  CostFuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t Word() {
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = word << 8 | Byte();
    return word;
  }
  double Flag() {
    const uint8_t mode = Byte();
    const uint64_t word = Word();
    if ((mode & 1) == 0) return static_cast<double>(word % 100000000) / 1000;
    double value = 0;
    std::memcpy(&value, &word, sizeof(value));
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

bool Ordinary(double flag, double largest) { return flag >= 0 && flag <= largest; }

std::string Describe(const LeakyBucket& bucket) {
  return "capacity " + std::to_string(bucket.capacity()) + ", fill rate " +
         std::to_string(bucket.fill_rate());
}

// The six limiters of the flags in force; ordinary flags give the header's sizes.
void CheckLimiterSizes(double condition_cost, double log_rate, double log_bytes_rate) {
  using zuraradi::zuvo::CreateGlobalCostLimiter;
  using zuraradi::zuvo::CreatePerBreakpointCostLimiter;
  const std::string flags = "flags " + std::to_string(condition_cost) + " " +
                            std::to_string(log_rate) + " " + std::to_string(log_bytes_rate);
  const double log_flags[] = {log_rate, log_bytes_rate};
  const zuraradi::zuvo::CostLimitType log_types[] = {zuraradi::zuvo::kDynamicLogCalls,
                                                     zuraradi::zuvo::kDynamicLogBytes};
  for (int i = 0; i < 2; ++i) {
    const std::unique_ptr<LeakyBucket> global = CreateGlobalCostLimiter(log_types[i]);
    const std::unique_ptr<LeakyBucket> own = CreatePerBreakpointCostLimiter(log_types[i]);
    const double flag = log_flags[i];
    if (Ordinary(flag, kCostFuzzOrdinaryLogRate)) {
      const auto rate = static_cast<int64_t>(flag);
      CHECK(global->capacity() == 2 * rate && global->fill_rate() == rate)
          << flags << ": global log limiter " << Describe(*global);
      CHECK(own->capacity() == 2 * rate && own->fill_rate() == rate / 2)
          << flags << ": breakpoint log limiter " << Describe(*own);
    }
    if (flag >= 0) {
      CHECK(global->capacity() >= 0 && global->fill_rate() >= 0 && own->capacity() >= 0 &&
            own->fill_rate() >= 0)
          << flags << ": " << Describe(*global) << "; " << Describe(*own);
    }
    // At least one whole token a second: the limiter lets traffic through.
    if (flag >= 2) {
      CHECK(global->RequestTokens(1) && own->RequestTokens(1))
          << flags << ": " << Describe(*global) << "; " << Describe(*own);
    }
  }

  const std::unique_ptr<LeakyBucket> global =
      CreateGlobalCostLimiter(zuraradi::zuvo::kConditionCost);
  const std::unique_ptr<LeakyBucket> own =
      CreatePerBreakpointCostLimiter(zuraradi::zuvo::kConditionCost);
  if (Ordinary(condition_cost, kCostFuzzOrdinaryConditionCost)) {
    // One CPU's share in nanoseconds a second, give or take the rounding of the product.
    const long double rate = static_cast<long double>(condition_cost) * kCostFuzzNanosPerSecond;
    CHECK(std::fabs(static_cast<long double>(global->fill_rate()) - rate) <= 1)
        << flags << ": global condition limiter " << Describe(*global);
    CHECK(std::fabs(static_cast<long double>(global->capacity()) - rate / 10) <= 1)
        << flags << ": global condition limiter " << Describe(*global);
    CHECK(own->fill_rate() == global->fill_rate() / 2 && own->capacity() == global->capacity())
        << flags << ": breakpoint condition limiter " << Describe(*own);
  }
  if (condition_cost >= 0) {
    CHECK(global->capacity() >= 0 && global->fill_rate() >= 0 && own->capacity() >= 0 &&
          own->fill_rate() >= 0)
        << flags << ": " << Describe(*global) << "; " << Describe(*own);
  }
  if (condition_cost >= 1e-6) {
    CHECK(global->RequestTokens(1) && own->RequestTokens(1))
        << flags << ": " << Describe(*global) << "; " << Describe(*own);
  }
}

// The nanoseconds in which the bucket fills up from empty, with room for the rounding of the
// refill's product of rate and time.
long double FillNanos(int64_t capacity, int64_t rate) {
  const long double exact =
      static_cast<long double>(capacity) / static_cast<long double>(rate) * kCostFuzzNanosPerSecond;
  return exact * (1 + kCostFuzzRoundingSlack) + 2;
}

// Requests from the input against the bucket's promises.
void CheckRequests(LeakyBucket* bucket, CostFuzzInput* in) {
  const int64_t capacity = bucket->capacity();
  const int64_t rate = bucket->fill_rate();
  const int64_t start = cost_fuzz_now_ns;
  // Nanoseconds since the last request, and whether the bucket has had time to fill up since.
  int64_t idle_ns = 0;
  bool fresh = true;
  long double granted = 0;
  for (size_t r = 0; r < kCostFuzzMaxRequests && !in->done(); ++r) {
    const uint8_t choice = in->Byte();
    const uint64_t value = in->Word();
    int64_t wait = 0;
    switch (choice & 3) {
      case 0:
        break;
      case 1:
        wait = static_cast<int64_t>(value % 1000000000);
        break;
      case 2:
        wait = static_cast<int64_t>(value % static_cast<uint64_t>(kCostFuzzMaxWaitNanos));
        break;
      default:
        // Just long enough to fill the bucket from empty, when that is a time this run has.
        if (rate > 0) {
          const long double fill = FillNanos(capacity, rate);
          wait = fill < kCostFuzzMaxWaitNanos ? static_cast<int64_t>(fill) + 1 : 0;
        }
        break;
    }
    cost_fuzz_now_ns += wait;
    idle_ns += wait;
    int64_t tokens = 0;
    switch ((choice >> 2) & 7) {
      case 0:
        tokens = capacity;
        break;
      case 1:
        tokens = capacity < std::numeric_limits<int64_t>::max() ? capacity + 1 : capacity;
        break;
      case 2:
        tokens = 0;
        break;
      case 3:
        tokens = static_cast<int64_t>(value >> 1);
        break;
      default:
        tokens = static_cast<int64_t>(value % 1000);
        break;
    }
    tokens = std::max<int64_t>(tokens, 0);  // what a breakpoint asks is never negative
    const bool ok = bucket->RequestTokens(tokens);
    const std::string what = Describe(*bucket) + ": request " + std::to_string(r) + " of " +
                             std::to_string(tokens) + " after " + std::to_string(idle_ns) +
                             " ns idle";
    if (tokens > capacity) CHECK(!ok) << what << " granted";
    const bool filled = rate > 0 && static_cast<long double>(idle_ns) >= FillNanos(capacity, rate);
    if (tokens <= capacity && (fresh || filled)) CHECK(ok) << what << " refused";
    if (ok) granted += static_cast<long double>(tokens);
    const long double bound =
        static_cast<long double>(capacity) +
        static_cast<long double>(rate) * static_cast<long double>(cost_fuzz_now_ns - start) /
            kCostFuzzNanosPerSecond;
    // (A negative capacity, from a negative flag, refuses everything: the check above.)
    CHECK(capacity < 0 || rate < 0 || granted <= bound * (1 + 1e-12L) + 1)
        << what << ": " << static_cast<double>(granted) << " tokens granted in all, more than "
        << static_cast<double>(bound);
    idle_ns = 0;
    fresh = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CostFuzzInput in(data, size);
  zuraradi::zuvo::SetCostLimiterClockForTesting(CostFuzzClock);
  cost_fuzz_now_ns = kCostFuzzStartNanos;
  FLAGS_max_condition_cost = in.Flag();
  FLAGS_max_dynamic_log_rate = in.Flag();
  FLAGS_max_dynamic_log_bytes_rate = in.Flag();
  const auto capacity = static_cast<int64_t>(in.Word() >> 1);
  const auto rate = static_cast<int64_t>(in.Word() >> 1);
  CheckLimiterSizes(FLAGS_max_condition_cost, FLAGS_max_dynamic_log_rate,
                    FLAGS_max_dynamic_log_bytes_rate);

  const uint8_t which = in.Byte();
  std::unique_ptr<LeakyBucket> bucket;
  switch (which % 7) {
    case 0:
      bucket = std::make_unique<LeakyBucket>(capacity, rate, CostFuzzClock);
      break;
    default: {
      const auto type = static_cast<zuraradi::zuvo::CostLimitType>((which % 7 - 1) % 3);
      bucket = which % 7 <= 3 ? zuraradi::zuvo::CreateGlobalCostLimiter(type)
                              : zuraradi::zuvo::CreatePerBreakpointCostLimiter(type);
      break;
    }
  }
  CheckRequests(bucket.get(), &in);
  return 0;
}
