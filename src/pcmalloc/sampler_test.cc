/*
 * Exercises how sample records are recycled, by registering and killing them on CPU numbers the
 * tests choose, so the CPU a test runs on does not matter. Each trace is built from one
 * distinctive size, and a walk over the live records counts that size to tell whether a record is
 * live or dead. The recorder is shared by the whole process, so stash counts are taken relative to
 * an earlier reading or after the stash has been filled or drained.
 */
#include "pcmalloc/sampler.h"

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
  // Fields get different values derived from one number, so a stale or misplaced field shows:
  // 7770001 gives weight 7770002 and span_start 15540002.
  t.weight = asked + 1;
  t.frame_count = 3;
  for (uintptr_t i = 0; i < 3; ++i) t.frames[i] = reinterpret_cast<void*>(asked + i);
  t.span_start = asked * 2;
  t.guard_outcome = -3;
  return t;
}

// The asked sizes of the live records that Iterate visits.
std::multiset<uint64_t> LiveSizes() {
  // A multiset, because several live records may carry the same size and the tests count them.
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
  // Read after RegisterOn, which may itself have taken a record out of this stash.
  const int before = Recorder().stashed(kCpu);
  Recorder().PushDeadOn(kCpu, record);
  EXPECT_EQ(Recorder().stashed(kCpu), before + 1);
  EXPECT_EQ(LiveSizes().count(kOld), 0u);
  StackTrace n = TraceOf(kNew);
  EXPECT(Recorder().RegisterOn(kCpu, &n) == record);
  // The new trace replaces the old one: its fields before, among and after the frames.
  EXPECT_EQ(record->trace.asked_size, kNew);
  EXPECT_EQ(record->trace.frame_count, 3u);
  // The new trace gives 7770004 here; a leftover frame of the old one would be 7770003.
  EXPECT(record->trace.frames[2] == reinterpret_cast<void*>(kNew + 2));
  EXPECT_EQ(record->trace.weight, kNew + 1);
  EXPECT_EQ(record->trace.span_start, kNew * 2);
  EXPECT_EQ(record->trace.guard_outcome, -3);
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
    // CPU -1 has no stash, so these 16 records come from the dead list or are new.
    records.push_back(Recorder().RegisterOn(-1, &t));
  }
  EXPECT_EQ(LiveSizes().count(kSize), records.size());
  // With an empty stash, the first 8 records fill it and the other 8 overflow; records already
  // there only increase the overflow.
  for (SampledAllocation* r : records) Recorder().PushDeadOn(kCpu, r);
  EXPECT_EQ(Recorder().stashed(kCpu), SampleRecorder::kStashRecords);
  EXPECT_EQ(LiveSizes().count(kSize), 0u);
  // Another CPU, its stash empty, reuses the overflow from the dead list instead of a new record.
  const int other = kCpu + 1;
  // Each turn moves one record from the stash to the dead list through CPU -1, so the count falls
  // to 0.
  while (Recorder().stashed(other) > 0) {
    StackTrace t = TraceOf(1);
    Recorder().PushDeadOn(-1, Recorder().RegisterOn(other, &t));
  }
  // An unchanged total after the next RegisterOn shows that no record was created.
  const uint64_t created = Static::sampledallocation_allocator().stats().total;
  StackTrace t = TraceOf(kSize);
  SampledAllocation* reused = Recorder().RegisterOn(other, &t);
  EXPECT_EQ(Static::sampledallocation_allocator().stats().total, created);
  Recorder().PushDeadOn(other, reused);
}

}  // namespace
