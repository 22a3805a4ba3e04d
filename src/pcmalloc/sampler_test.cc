#include "pcmalloc/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "pcmalloc/static_vars.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::SampledAllocation;
using pcmalloc::pcmalloc_internal::SampleRecorder;
using pcmalloc::pcmalloc_internal::StackTrace;
using pcmalloc::pcmalloc_internal::Static;

SampleRecorder& Recorder() { return pcmalloc::pcmalloc_internal::sampled_allocation_recorder(); }

StackTrace TraceOf(uint64_t asked) {
  StackTrace t{};
  t.asked_size = asked;
  t.occupied_size = asked;
  t.weight = asked + 1;
  return t;
}

// The asked sizes of the live records that Iterate visits.
std::multiset<uint64_t> LiveSizes() {
  std::multiset<uint64_t> sizes;
  Recorder().Iterate([&sizes](const SampledAllocation& s) { sizes.insert(s.trace.asked_size); });
  return sizes;
}

TEST_CASE("A dead record waits in its CPU's stash, unseen by Iterate, for the next sample there") {
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  constexpr int kCpu = 7;
  constexpr uint64_t kOld = 7770001, kNew = 7770002;
  StackTrace t = TraceOf(kOld);
  SampledAllocation* record = Recorder().RegisterOn(kCpu, &t);
  EXPECT_EQ(LiveSizes().count(kOld), 1u);
  const int before = Recorder().stashed(kCpu);
  Recorder().PushDeadOn(kCpu, record);
  EXPECT_EQ(Recorder().stashed(kCpu), before + 1);
  EXPECT_EQ(LiveSizes().count(kOld), 0u);
  StackTrace n = TraceOf(kNew);
  EXPECT(Recorder().RegisterOn(kCpu, &n) == record);
  EXPECT_EQ(record->trace.asked_size, kNew);
  EXPECT_EQ(Recorder().stashed(kCpu), before);
  EXPECT_EQ(LiveSizes().count(kNew), 1u);
  Recorder().PushDeadOn(kCpu, record);
}

TEST_CASE("A full stash sends further dead records to the process's dead list") {
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  constexpr int kCpu = 9;
  constexpr uint64_t kSize = 9990001;
  std::vector<SampledAllocation*> records;
  for (int i = 0; i < 2 * SampleRecorder::kStashRecords; ++i) {
    StackTrace t = TraceOf(kSize);
    records.push_back(Recorder().RegisterOn(-1, &t));
  }
  EXPECT_EQ(LiveSizes().count(kSize), records.size());
  for (SampledAllocation* r : records) Recorder().PushDeadOn(kCpu, r);
  EXPECT_EQ(Recorder().stashed(kCpu), SampleRecorder::kStashRecords);
  EXPECT_EQ(LiveSizes().count(kSize), 0u);
  // Another CPU, its stash empty, reuses the overflow from the dead list instead of a new record.
  const int other = kCpu + 1;
  while (Recorder().stashed(other) > 0) {
    StackTrace t = TraceOf(1);
    Recorder().PushDeadOn(-1, Recorder().RegisterOn(other, &t));
  }
  const uint64_t created = Static::sampledallocation_allocator().stats().total;
  StackTrace t = TraceOf(kSize);
  SampledAllocation* reused = Recorder().RegisterOn(other, &t);
  EXPECT_EQ(Static::sampledallocation_allocator().stats().total, created);
  Recorder().PushDeadOn(other, reused);
}

}  // namespace

TEST_CASE("The sampler's log2 agrees with the math library's on the values it is given") {
  using pcmalloc::pcmalloc_internal::SamplerLog2;
  // The sampler takes the log of an integer from 1 to 2^26; the edges of the mantissa's range
  // (the square root of 2 and its neighbours) and a wide exponent are checked as well.
  const double cases[] = {1, 2, 3, 5, 7, 1.4142135623730949, 1.4142135623730951,
                          1.4142135623730954, 1000, 12345678, 67108863, 67108864, 0x1p300 * 3};
  for (double q : cases) {
    CAPTURE(q);
    EXPECT_LE(std::fabs(SamplerLog2(q) - std::log2(q)), 4e-15 * std::max(1.0, std::log2(q)));
  }
  for (uint64_t q = 1; q <= (uint64_t{1} << 26); q = q * 3 / 2 + 1) {
    CAPTURE(q);
    const double x = static_cast<double>(q);
    EXPECT_LE(std::fabs(SamplerLog2(x) - std::log2(x)), 4e-15 * std::max(1.0, std::log2(x)));
  }
}
