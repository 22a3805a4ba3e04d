// Lifetime recordings: pairs of allocation and deallocation stacks with their lifetimes and match
// cases, through the allocator's own entry points; the statistics of the table on made-up pairs.
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/time/clock.h"
#include "pcmalloc/deallocation_profiler.h"
#include "pcmalloc/malloc_entry_points.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/profile.h"
#include "testing/cpu_affinity.h"
#include "testing/test.h"

namespace {

using pcmalloc::Profile;
using pcmalloc::ProfileType;
using pcmalloc::deallocationz::DeallocationSampleRecord;
using pcmalloc::deallocationz::DeallocationStackTraceTable;
using pcmalloc::pcmalloc_internal::AllocationProfilingTokenBase;
using pcmalloc::pcmalloc_internal::Parameters;

// Samples every allocation of the threads started while it lives.
class EverySampled {
 public:
  // The rate belongs to the whole process, so the former value is read first, in the initialiser,
  // and the destructor puts it back. Tests declare this object before the token and the threads,
  // so the fine rate covers the whole recording.
  EverySampled() : saved_(Parameters::profile_sampling_rate()) {
    PCMalloc_Internal_SetProfileSamplingRate(1);
  }
  ~EverySampled() { PCMalloc_Internal_SetProfileSamplingRate(static_cast<size_t>(saved_)); }

 private:
  int64_t saved_;
};

// Keeps the order in which the profile iterates, which the callers rely on: of a matched pair, the
// allocation's sample comes first and the free's second. The filter is the exact requested size,
// so each test asks for an unusual one, such as 4321, to tell its object from whatever else was
// sampled.
std::vector<Profile::Sample> SamplesOfSize(const Profile& profile, size_t requested) {
  std::vector<Profile::Sample> out;
  profile.Iterate([&](const Profile::Sample& s) {
    if (s.requested_size == requested) out.push_back(s);
  });
  return out;
}

// Below 1 ms a lifetime goes down to a power of ten, so 999999 ns gives 100 us; from 1 ms up it
// goes down to whole milliseconds, so 2.7e6 ns gives 2 ms. Anything under 10 ns, zero and negative
// values included, gives 1 ns, so no bucket is empty of time.
TEST_CASE("Lifetimes fall into their buckets") {
  struct Case {
    double ns;
    core::Duration bucket;
  };
  const Case cases[] = {
      {-3, core::Nanoseconds(1)},        {0, core::Nanoseconds(1)},
      {5, core::Nanoseconds(1)},         {9.99, core::Nanoseconds(1)},
      {10, core::Nanoseconds(10)},       {50, core::Nanoseconds(10)},
      {500, core::Nanoseconds(100)},     {5000, core::Microseconds(1)},
      {50000, core::Microseconds(10)},   {999999, core::Microseconds(100)},
      {1e6, core::Milliseconds(1)},      {2.7e6, core::Milliseconds(2)},
      {1234.5e6, core::Milliseconds(1234)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.ns);
    EXPECT(pcmalloc::deallocationz::internal::LifetimeNsToBucketedDuration(c.ns) == c.bucket);
  }
}

// One side of a pair with a stack of a single frame. The frame is only an address to compare, so
// the tests pass the addresses of local variables. Sizes and weight are defaults that a test may
// overwrite before it adds the pair.
DeallocationSampleRecord MadeUpRecord(void* frame, int64_t at_ns, int cpu, int thread,
                                      uint64_t context) {
  DeallocationSampleRecord r;
  r.allocation_count = 1.0 / 65;  // a sample that stands for one 64-byte object
  r.requested_size = 64;
  r.allocated_size = 64;
  r.depth = 1;
  r.stack[0] = frame;
  r.time = core::FromUnixNanos(at_ns);
  r.cpu = cpu;
  r.thread = thread;
  r.context = context;
  return r;
}

TEST_CASE("A single pair reports its lifetime bucketed as mean, minimum and maximum, spread 1 ns") {
  int alloc_site = 0;
  int free_site = 0;
  struct Case {
    int64_t lifetime_ns;
    core::Duration bucket;
  };
  const Case cases[] = {{5, core::Nanoseconds(1)},
                        {50, core::Nanoseconds(10)},
                        {2700000, core::Milliseconds(2)}};
  for (const Case& c : cases) {
    CAPTURE(c.lifetime_ns);
    // A fresh table for each case: the lifetimes would otherwise be merged under the same two
    // stacks, and the profile id would not be 1 each time.
    DeallocationStackTraceTable table;
    const DeallocationSampleRecord a = MadeUpRecord(&alloc_site, 1000, 1, 7, 0);
    DeallocationSampleRecord d = MadeUpRecord(&free_site, 1000 + c.lifetime_ns, 1, 7, 0);
    // The free carries no weight of its own, so the count of -1 expected below has to come from
    // the allocation's record.
    d.allocation_count = 0;
    table.AddTrace(a, d);
    std::vector<Profile::Sample> samples;
    table.Iterate([&](const Profile::Sample& s) { samples.push_back(s); });
    // One pair comes out as two samples, the allocation's and then the free's.
    REQUIRE(samples.size() == 2);
    for (const Profile::Sample& s : samples) {
      EXPECT(s.avg_lifetime == c.bucket);
      EXPECT(s.min_lifetime == c.bucket);
      EXPECT(s.max_lifetime == c.bucket);
      // A single lifetime has no deviation, and a spread of 0 falls into the lowest bucket, 1 ns.
      EXPECT(s.stddev_lifetime == core::Nanoseconds(1));
      EXPECT_EQ(s.profile_id, 1);
    }
    // 64 bytes x 1/65 is about 0.98, which rounds to 1 byte, and ceil(1 / 64) is 1. The free's
    // sample repeats the count negated.
    EXPECT_EQ(samples[0].count, 1);
    EXPECT_EQ(samples[1].count, -1);
    EXPECT_EQ(samples[0].stack[0], &alloc_site);
    EXPECT_EQ(samples[1].stack[0], &free_site);
  }
}

TEST_CASE("Pairs of one key are kept apart by match case and counted by the count formula") {
  int alloc_site = 0;
  int free_site = 0;
  DeallocationStackTraceTable table;
  // The allocation is fixed at time 0 on CPU 2 and thread 9, so the free's time is the lifetime
  // itself, and a CPU or thread matches only when the call passes 2 or 9. Both stacks stay the
  // same, which leaves the match case as the only thing that separates the pairs.
  auto add = [&](int free_cpu, int free_thread, uint64_t alloc_ctx, uint64_t free_ctx,
                 int64_t lifetime_ns) {
    const DeallocationSampleRecord a = MadeUpRecord(&alloc_site, 0, 2, 9, alloc_ctx);
    const DeallocationSampleRecord d =
        MadeUpRecord(&free_site, lifetime_ns, free_cpu, free_thread, free_ctx);
    table.AddTrace(a, d);
  };
  add(2, 9, 0, 0, 100);      // same CPU and thread, unknown context
  add(2, 9, 0, 0, 300);      // the same case again: mean 200, spread sqrt(10000 / 2)
  add(3, 9, 5, 6, 40);       // other CPU, same thread, different contexts
  add(3, 8, 5, 5, 4000);     // other CPU and thread, same context
  struct Seen {
    int64_t count;
    // Empty means unknown, which is different from a known mismatch.
    std::optional<bool> cpu, thread, context;
    core::Duration avg, stddev, min, max;
  };
  std::vector<Seen> seen;
  table.Iterate([&](const Profile::Sample& s) {
    // Takes the allocation's half of each pair; the free's half has the negated count.
    if (s.count > 0) {
      seen.push_back({s.count, s.allocator_deallocator_cpu_matched,
                      s.allocator_deallocator_thread_matched,
                      s.allocator_deallocator_context_matched, s.avg_lifetime, s.stddev_lifetime,
                      s.min_lifetime, s.max_lifetime});
    }
  });
  // kAllCases order: unknown contexts first, then different, then same.
  REQUIRE(seen.size() == 3);
  EXPECT_EQ(seen[0].count, 1);  // ceil(lround(2 x 64/65) / 64) = ceil(2 / 64)
  EXPECT(seen[0].cpu == std::optional<bool>(true));
  EXPECT(seen[0].thread == std::optional<bool>(true));
  EXPECT(!seen[0].context.has_value());
  // 100 and 300 average 200, in the 100 ns bucket, where the minimum and the maximum fall too.
  EXPECT(seen[0].avg == core::Nanoseconds(100));
  // sqrt(10000 / 2) is about 70.7, below 100, hence the 10 ns bucket.
  EXPECT(seen[0].stddev == core::Nanoseconds(10));
  EXPECT(seen[0].min == core::Nanoseconds(100));
  EXPECT(seen[0].max == core::Nanoseconds(100));
  // The 40 ns pair: CPU 3 against 2, thread 9 on both sides, contexts 5 and 6.
  EXPECT(seen[1].cpu == std::optional<bool>(false));
  EXPECT(seen[1].thread == std::optional<bool>(true));
  EXPECT(seen[1].context == std::optional<bool>(false));
  EXPECT(seen[1].avg == core::Nanoseconds(10));
  // The 4000 ns pair: CPU 3 against 2, thread 8 against 9, context 5 on both sides.
  EXPECT(seen[2].cpu == std::optional<bool>(false));
  EXPECT(seen[2].thread == std::optional<bool>(false));
  EXPECT(seen[2].context == std::optional<bool>(true));
  EXPECT(seen[2].avg == core::Microseconds(1));
}

TEST_CASE("The count formula scales a sample's weight to whole objects, zero kept") {
  int site = 0;
  struct Case {
    double allocation_count;  // objects one sample stands for
    uint64_t size;
    int64_t objects;
  };
  const Case cases[] = {
      {1000.0, 100, 1000},  // lround(1000 x 100) / 100
      {0.5, 100, 1},        // 50 bytes: ceil(50 / 100)
      {0.001, 100, 0},      // 0.1 byte rounds to none
  };
  for (const Case& c : cases) {
    CAPTURE(c.allocation_count);
    DeallocationStackTraceTable table;
    DeallocationSampleRecord a = MadeUpRecord(&site, 0, 1, 1, 0);
    a.allocation_count = c.allocation_count;
    a.requested_size = c.size;
    a.allocated_size = c.size;
    // The free keeps the default weight of 1/65, yet the expected counts follow the allocation's
    // weight alone.
    DeallocationSampleRecord d = MadeUpRecord(&site, 20, 1, 1, 0);
    d.requested_size = c.size;
    d.allocated_size = c.size;
    table.AddTrace(a, d);
    std::vector<int64_t> counts;
    table.Iterate([&](const Profile::Sample& s) { counts.push_back(s.count); });
    // A pair whose count rounds to 0 is still reported, with both its samples.
    REQUIRE(counts.size() == 2);
    EXPECT_EQ(counts[0], c.objects);
    EXPECT_EQ(counts[1], -c.objects);
  }
}

TEST_CASE("A lifetime recording pairs a free on the same CPU and thread with its allocation") {
  EverySampled rate;
  constexpr size_t kSize = 4321;
  std::unique_ptr<AllocationProfilingTokenBase> token(
      MallocExtension_Internal_StartLifetimeProfiling());
  const std::vector<int> cpus = testing::AllowedCpus();
  REQUIRE(!cpus.empty());
  std::thread t([&] {
    // Without the pin the thread could move between the allocation and the free, and the CPU match
    // would be a matter of chance.
    REQUIRE(testing::PinTo(cpus[0]));
    PCMallocInternalFree(PCMallocInternalMalloc(kSize));
  });
  // The join comes before the stop, so the free has been recorded and the object is not reported
  // as still live.
  t.join();
  // Stop is called on the object as an rvalue, but the pointer keeps owning it, which is what lets
  // the test stop it a second time.
  Profile profile = std::move(*token).Stop();
  EXPECT(profile.Type() == ProfileType::kLifetimes);
  const std::vector<Profile::Sample> samples = SamplesOfSize(profile, kSize);
  REQUIRE(samples.size() == 2);
  EXPECT_GT(samples[0].count, 0);
  EXPECT_EQ(samples[1].count, -samples[0].count);
  EXPECT_EQ(samples[0].profile_id, samples[1].profile_id);
  for (const Profile::Sample& s : samples) {
    EXPECT(s.allocator_deallocator_cpu_matched == std::optional<bool>(true));
    EXPECT(s.allocator_deallocator_thread_matched == std::optional<bool>(true));
    EXPECT(!s.allocator_deallocator_context_matched.has_value());
    EXPECT(!s.is_censored);
    EXPECT_GT(s.depth, 0);
    EXPECT_EQ(s.allocated_size, samples[0].allocated_size);
  }
  EXPECT(samples[0].stack[0] != samples[1].stack[0]);  // the allocation's and the free's stacks

  // A second stop yields nothing.
  EXPECT(std::move(*token).Stop().Type() == ProfileType::kDoNotUse);
}

TEST_CASE("A lifetime recording reports an object live at the stop once, as still live, and an "
          "object sampled before it started and freed during it") {
  EverySampled rate;
  constexpr size_t kBefore = 4567;
  constexpr size_t kLive = 5678;
  // Sampled before the recording starts, on a thread that has ended by then; the free below comes
  // from another thread, hence the thread mismatch expected at the end.
  void* before = nullptr;
  std::thread early([&] { before = PCMallocInternalMalloc(kBefore); });
  early.join();
  std::unique_ptr<AllocationProfilingTokenBase> token(
      MallocExtension_Internal_StartLifetimeProfiling());
  // Declared outside the thread so that the object outlives it and is still allocated when the
  // recording stops.
  void* live = nullptr;
  std::thread t([&] {
    live = PCMallocInternalMalloc(kLive);
    PCMallocInternalFree(before);
  });
  t.join();
  Profile profile = std::move(*token).Stop();
  token.reset();

  const std::vector<Profile::Sample> still_live = SamplesOfSize(profile, kLive);
  // No free happened, so there is one sample rather than a pair, and no CPU or thread to compare
  // with.
  REQUIRE(still_live.size() == 1);
  EXPECT(still_live[0].is_censored);
  EXPECT_GT(still_live[0].count, 0);
  EXPECT(!still_live[0].allocator_deallocator_cpu_matched.has_value());
  EXPECT(!still_live[0].allocator_deallocator_thread_matched.has_value());

  const std::vector<Profile::Sample> freed = SamplesOfSize(profile, kBefore);
  REQUIRE(freed.size() == 2);
  EXPECT(!freed[0].is_censored);
  // Only the thread is checked: neither thread is pinned, so the CPUs may or may not agree.
  EXPECT(freed[0].allocator_deallocator_thread_matched == std::optional<bool>(false));
  EXPECT_EQ(freed[1].count, -freed[0].count);
  // Freed only now, as an earlier free would have made it a pair.
  PCMallocInternalFree(live);
}

TEST_CASE("A recording destroyed unstopped leaves the next one working") {
  EverySampled rate;
  constexpr size_t kSize = 6789;
  {
    // The inner scope destroys this token without a stop, before the next recording starts.
    std::unique_ptr<AllocationProfilingTokenBase> dropped(
        MallocExtension_Internal_StartLifetimeProfiling());
  }
  std::unique_ptr<AllocationProfilingTokenBase> token(
      MallocExtension_Internal_StartLifetimeProfiling());
  std::thread t([&] { PCMallocInternalFree(PCMallocInternalMalloc(kSize)); });
  t.join();
  Profile profile = std::move(*token).Stop();
  // Both halves of the pair show that the second recording saw the allocation as well as the free.
  EXPECT_EQ(SamplesOfSize(profile, kSize).size(), 2u);
  EXPECT(profile.Duration() > core::ZeroDuration());
}

}  // namespace
