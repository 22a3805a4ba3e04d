#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/internal/sysinfo.h"
#include "pcmalloc/allocation_sample.h"
#include "pcmalloc/malloc_entry_points.h"
#include "pcmalloc/malloc_extension.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/profile.h"
#include "pcmalloc/static_vars.h"
#include "testing/test.h"

namespace {

using pcmalloc::Profile;
using pcmalloc::ProfileType;
using pcmalloc::pcmalloc_internal::Parameters;
using pcmalloc::pcmalloc_internal::Static;

// Sets the sampling rate for the test's life; threads started afterwards draw with it.
class HeapProfileRate {
 public:
  explicit HeapProfileRate(int64_t rate) : saved_(Parameters::profile_sampling_rate()) {
    PCMalloc_Internal_SetProfileSamplingRate(static_cast<size_t>(rate));
  }
  ~HeapProfileRate() { PCMalloc_Internal_SetProfileSamplingRate(static_cast<size_t>(saved_)); }

 private:
  int64_t saved_;
};

// The sizes of the mixed heap: small classes, a few pages, and large spans.
constexpr size_t kHeapProfileSizes[] = {13, 100, 1000, 5000, 40000, 300000};

bool IsMixedHeapSize(size_t requested) {
  for (size_t s : kHeapProfileSizes) {
    if (s == requested) return true;
  }
  return false;
}

TEST_CASE("At a 64 KiB rate a heap snapshot estimates a 100 MB mixed heap within 10 %") {
  HeapProfileRate rate(64 << 10);
  std::vector<void*> blocks;
  size_t live = 0;
  std::thread t([&] {
    constexpr size_t kTarget = size_t{100} << 20;
    for (size_t i = 0; live < kTarget; ++i) {
      // The same bytes for each size, so that no size dominates the estimate.
      const size_t size = kHeapProfileSizes[i % std::size(kHeapProfileSizes)];
      const size_t per_round = 100000;
      for (size_t done = 0; done < per_round && live < kTarget; done += size) {
        blocks.push_back(PCMallocInternalMalloc(size));
        live += size;
      }
    }
  });
  t.join();
  std::unique_ptr<const pcmalloc::pcmalloc_internal::ProfileBase> heap(
      MallocExtension_Internal_SnapshotCurrent(ProfileType::kHeap));
  REQUIRE(heap != nullptr);
  EXPECT(heap->Type() == ProfileType::kHeap);
  double estimate = 0;
  heap->Iterate([&estimate](const Profile::Sample& s) {
    if (IsMixedHeapSize(s.requested_size)) {
      estimate += static_cast<double>(s.count) * static_cast<double>(s.requested_size);
    }
  });
  CAPTURE(estimate);
  CAPTURE(live);
  EXPECT(estimate > 0.9 * static_cast<double>(live));
  EXPECT(estimate < 1.1 * static_cast<double>(live));
  for (void* p : blocks) PCMallocInternalFree(p);
}

TEST_CASE("A recording lists the allocations made while it runs, with their stacks") {
  HeapProfileRate rate(1);
  constexpr size_t kRecordedSize = 12347;
  constexpr int kRecorded = 25;
  std::unique_ptr<pcmalloc::pcmalloc_internal::AllocationProfilingTokenBase> token(
      MallocExtension_Internal_StartAllocationProfiling());
  std::vector<void*> blocks;
  std::thread t([&] {
    for (int i = 0; i < kRecorded; ++i) blocks.push_back(PCMallocInternalMalloc(kRecordedSize));
    for (void* p : blocks) PCMallocInternalFree(p);
  });
  t.join();
  Profile profile = std::move(*token).Stop();
  std::thread after([&] { blocks.push_back(PCMallocInternalMalloc(kRecordedSize)); });
  after.join();
  PCMallocInternalFree(blocks.back());
  int seen = 0;
  int64_t count = 0;
  profile.Iterate([&](const Profile::Sample& s) {
    if (s.requested_size != kRecordedSize) return;
    ++seen;
    count += s.count;
    EXPECT_GT(s.depth, 0);
    EXPECT_GE(s.allocated_size, kRecordedSize);
  });
  EXPECT(profile.Type() == ProfileType::kAllocations);
  EXPECT_EQ(seen, kRecorded);  // frees change nothing, later allocations are not recorded
  EXPECT_EQ(count, kRecorded);
}

}  // namespace

namespace {

// Drains every CPU's cache and this thread's cache into the transfer caches, and those into the
// central free lists.
void ReturnCachedObjectsToSpans() {
  for (int cpu = 0; cpu < core::base_internal::NumCPUs(); ++cpu) {
    (void)MallocExtension_Internal_ReleaseCpuMemory(cpu);
  }
  MallocExtension_Internal_MarkThreadIdle();
  Static::sharded_transfer_cache().FlushAll();
  Static::transfer_cache().FlushAll();
}

TEST_CASE("A fragmentation snapshot lists small sampled objects and skips page-level ones") {
  HeapProfileRate rate(1);
  constexpr size_t kSmall = 23;
  constexpr size_t kLarge = 300001;
  std::vector<void*> blocks;
  std::thread t([&] {
    for (int i = 0; i < 8; ++i) {
      blocks.push_back(PCMallocInternalMalloc(kSmall));
      blocks.push_back(PCMallocInternalMalloc(kLarge));
    }
  });
  t.join();
  // A sample weighs the free slots of its proxy's span, and objects that the per-CPU and transfer
  // caches hold count as handed out: where earlier cases left the rest of those spans in the
  // caches, every proxy's span looks full and no sample is listed. The caches give their objects
  // back to the spans first, so that the spans hold what is really live.
  ReturnCachedObjectsToSpans();
  std::unique_ptr<const pcmalloc::pcmalloc_internal::ProfileBase> frag(
      MallocExtension_Internal_SnapshotCurrent(ProfileType::kFragmentation));
  REQUIRE(frag != nullptr);
  EXPECT(frag->Type() == ProfileType::kFragmentation);
  int small = 0;
  int large = 0;
  frag->Iterate([&](const Profile::Sample& s) {
    if (s.requested_size == kSmall) ++small;
    if (s.requested_size == kLarge) ++large;
  });
  EXPECT_GT(small, 0);
  EXPECT_EQ(large, 0);
  for (void* p : blocks) PCMallocInternalFree(p);
}

}  // namespace

namespace {

// Samples taken while a recording runs hold its lock and the peak tracker's: a child forked
// meanwhile must find neither held. The four workers keep the recording's lock busy: half or
// more of the children of a fork that left it held hang. The recording grows with every sample
// until the end, and with it the cost of each fork: sixteen children are enough.
TEST_CASE("Forks while threads sample into a recording leave working children") {
  constexpr int kChildren = 16;
  HeapProfileRate rate(1);
  std::unique_ptr<pcmalloc::pcmalloc_internal::AllocationProfilingTokenBase> token(
      MallocExtension_Internal_StartAllocationProfiling());
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&stop, w] {
      std::vector<void*> held;
      for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        held.push_back(PCMallocInternalMalloc(16 + (i * 31 + static_cast<size_t>(w)) % 3000));
        if (held.size() > 32) {
          for (void* p : held) PCMallocInternalFree(p);
          held.clear();
        }
      }
      for (void* p : held) PCMallocInternalFree(p);
    });
  }
  int healthy = 0;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
      alarm(5);  // a child stuck on a lock dies instead of hanging the test
      auto* child_token = MallocExtension_Internal_StartAllocationProfiling();
      void* p = PCMallocInternalMalloc(100);
      delete MallocExtension_Internal_SnapshotCurrent(ProfileType::kPeakHeap);
      delete MallocExtension_Internal_SnapshotCurrent(ProfileType::kHeap);
      Profile recorded = std::move(*child_token).Stop();
      delete child_token;
      PCMallocInternalFree(p);
      _exit(recorded.Type() == ProfileType::kAllocations ? 0 : 3);
    }
    int status = 0;
    REQUIRE(waitpid(pid, &status, 0) == pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++healthy;
  }
  stop.store(true);
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(healthy, kChildren);
  Profile profile = std::move(*token).Stop();
  int entries = 0;
  profile.Iterate([&entries](const Profile::Sample&) { ++entries; });
  EXPECT_GT(entries, 0);
}

}  // namespace
