/*
 * Checks how traces become profile entries, first on a StackTraceTable alone and then through the
 * extension functions that take heap snapshots and record allocations. TableTrace makes the input
 * and TableSamples copies a table's entries out in iteration order. The entry pool and the list of
 * running recordings are shared by the whole process, so tests compare pool use before and after,
 * and delete each token they start.
 */
#include "pcmalloc/stack_trace_table.h"

#include <cstdint>
#include <vector>

#include "pcmalloc/allocation_sample.h"
#include "pcmalloc/sampler.h"
#include "pcmalloc/static_vars.h"
#include "testing/test.h"

namespace {

using pcmalloc::Profile;
using pcmalloc::ProfileType;
using pcmalloc::pcmalloc_internal::StackTrace;
using pcmalloc::pcmalloc_internal::StackTraceTable;

StackTrace TableTrace(uint64_t weight, uint64_t asked, uint64_t occupied, int depth) {
  StackTrace t{};
  t.weight = weight;
  t.asked_size = asked;
  t.occupied_size = occupied;
  t.asked_alignment = 16;
  t.frame_count = static_cast<uint64_t>(depth);
  // The frames are made-up addresses, 0x1000 and up, compared as values and never followed.
  for (int i = 0; i < depth; ++i) t.frames[i] = reinterpret_cast<void*>(uintptr_t{0x1000} + i);
  t.handle = 77;
  t.guard_outcome = -3;
  t.span_start = 0xabc000;
  return t;
}

std::vector<Profile::Sample> TableSamples(const StackTraceTable& table) {
  std::vector<Profile::Sample> out;
  table.Iterate([&out](const Profile::Sample& s) { out.push_back(s); });
  return out;
}

TEST_CASE("A table entry counts the bytes a sample stands for in allocated sizes") {
  struct Case {
    uint64_t weight, asked, occupied;
    double w;
  };
  const Case cases[] = {
      {1000, 99, 128, 1.0},     // 1000 * 128 / 100 = 1280 bytes: 10 objects
      {100, 1000, 1024, 1.0},   // 102.2 bytes: rounds to 0 objects, still listed
      {100, 1000, 1024, 6.0},   // 613.3 bytes: rounds up to 1 object
      {65536, 31, 32, 1.0},     // 65536 bytes: 2048 objects
      {7, 8191, 8192, 2000.0},  // 14000 bytes: 1.7 rounds to 2 objects
  };
  // The pool may already hold entries, so the checks count from this figure.
  const uint64_t live_before = pcmalloc::pcmalloc_internal::Static::linked_sample_allocator().stats().in_use;
  {
    StackTraceTable table(ProfileType::kHeap);
    for (const Case& c : cases) table.AddTrace(c.w, TableTrace(c.weight, c.asked, c.occupied, 3));
    EXPECT_EQ(table.frames_total(), 3 * 5);
    EXPECT_EQ(pcmalloc::pcmalloc_internal::Static::linked_sample_allocator().stats().in_use,
              live_before + 5);
    const std::vector<Profile::Sample> samples = TableSamples(table);
    REQUIRE_EQ(samples.size(), 5u);
    for (size_t i = 0; i < samples.size(); ++i) {
      // The table was filled in case order, so sample i belongs to case 4 - i.
      const Case& c = cases[samples.size() - 1 - i];  // newest first
      CAPTURE(i);
      // The weight is spread over asked + 1 bytes: 1000 * 128 / 100 = 1280 for the first case.
      const double bytes = static_cast<double>(c.weight) * static_cast<double>(c.occupied) /
                           (static_cast<double>(c.asked) + 1) * c.w;
      const auto v = static_cast<uint64_t>(bytes + 0.5);
      // Rounding happens twice, to whole bytes and then to whole objects. For the third case 613.3
      // becomes 613, and (613 + 512) / 1024 gives 1; for the last, (14000 + 4096) / 8192 gives 2.
      const int64_t count = static_cast<int64_t>((v + c.occupied / 2) / c.occupied);
      EXPECT_EQ(samples[i].count, count);
      EXPECT_EQ(samples[i].sum, count * static_cast<int64_t>(c.occupied));
      EXPECT_EQ(samples[i].requested_size, c.asked);
      EXPECT_EQ(samples[i].allocated_size, c.occupied);
      EXPECT_EQ(samples[i].depth, 3);
      EXPECT_EQ(samples[i].stack[2], reinterpret_cast<void*>(uintptr_t{0x1002}));
      EXPECT_EQ(samples[i].allocation_handle, 77);
      EXPECT_EQ(samples[i].guarded_status, -3);
      EXPECT_EQ(samples[i].span_start_address, 0xabc000u);
    }
    // Index 3 is case 1: 102 bytes against a size of 1024.
    EXPECT_EQ(samples[3].count, 0);  // the case that rounds to no object is kept
    EXPECT_EQ(samples[3].sum, 0);
  }
  // Destroying the table gives its entries back.
  EXPECT_EQ(pcmalloc::pcmalloc_internal::Static::linked_sample_allocator().stats().in_use,
            live_before);
}

TEST_CASE("Equal stacks make separate entries") {
  StackTraceTable table(ProfileType::kHeap);
  const StackTrace t = TableTrace(1000, 99, 128, 4);
  table.AddTrace(1.0, t);
  table.AddTrace(1.0, t);
  EXPECT_EQ(TableSamples(table).size(), 2u);
}

TEST_CASE("Snapshots serve the heap type only, an empty heap as an empty table") {
  int live = 0;
  // Establishes the precondition for the empty snapshot: one live sampled record would add an
  // entry to it.
  pcmalloc::pcmalloc_internal::sampled_allocation_recorder().Iterate(
      [&live](const pcmalloc::pcmalloc_internal::SampledAllocation&) { ++live; });
  REQUIRE_EQ(live, 0);  // this binary allocates through the C library: nothing is sampled
  const auto* heap = MallocExtension_Internal_SnapshotCurrent(ProfileType::kHeap);
  REQUIRE(heap != nullptr);
  EXPECT(heap->Type() == ProfileType::kHeap);
  int entries = 0;
  heap->Iterate([&entries](const Profile::Sample&) { ++entries; });
  EXPECT_EQ(entries, 0);
  // The snapshot belongs to the caller, who has to delete it.
  delete heap;
  EXPECT(MallocExtension_Internal_SnapshotCurrent(ProfileType::kAllocations) == nullptr);
  EXPECT(MallocExtension_Internal_SnapshotCurrent(ProfileType::kLifetimes) == nullptr);
}

TEST_CASE("A recording holds the samples reported while it runs and stops once") {
  auto& list = pcmalloc::pcmalloc_internal::allocation_samples();
  list.ReportMalloc(TableTrace(1000, 99, 128, 2));  // before: not recorded
  auto* token = MallocExtension_Internal_StartAllocationProfiling();
  list.ReportMalloc(TableTrace(1000, 99, 128, 2));
  list.ReportMalloc(TableTrace(500, 99, 128, 2));
  // Stop is called on an rvalue, but the token object stays alive: it is stopped again below and
  // still has to be deleted.
  Profile first = std::move(*token).Stop();
  list.ReportMalloc(TableTrace(1000, 99, 128, 2));  // after: not recorded
  EXPECT(first.Type() == ProfileType::kAllocations);
  EXPECT(first.Duration() >= core::ZeroDuration());
  std::vector<int64_t> counts;
  first.Iterate([&counts](const Profile::Sample& s) { counts.push_back(s.count); });
  // Newest first: the second report stands for 500 * 128 / 100 = 640 bytes, 5 objects, and the
  // first for 1280 bytes, 10 objects. The reports made before the start and after the stop would
  // show up here as extra tens.
  EXPECT(counts == std::vector<int64_t>{5, 10});
  Profile second = std::move(*token).Stop();
  int entries = 0;
  second.Iterate([&entries](const Profile::Sample&) { ++entries; });
  EXPECT_EQ(entries, 0);
  // This is the type a Profile gives when it holds no implementation, so the second stop yields an
  // empty profile and not a copy of the first.
  EXPECT(second.Type() == ProfileType::kDoNotUse);
  delete token;
  EXPECT(list.empty());
}

TEST_CASE("A recording destroyed unstopped leaves the list") {
  auto& list = pcmalloc::pcmalloc_internal::allocation_samples();
  auto* a = MallocExtension_Internal_StartAllocationProfiling();
  auto* b = MallocExtension_Internal_StartAllocationProfiling();
  EXPECT_FALSE(list.empty());
  // The recordings go in the order they were started, so the older one leaves while the newer is
  // still registered. The list must keep the other one and become empty only after the second
  // delete.
  delete a;
  EXPECT_FALSE(list.empty());
  delete b;
  EXPECT(list.empty());
}

}  // namespace
