/*
 * Tests the sampler at two levels: SampleSlow with hand-made countdown states, where the outcome
 * can be forced, and real arenas that report into the process-wide recorder. Tests that change the
 * recorder or need it empty run in a child process, so their records and settings vanish with it.
 * A child reports through stderr, which the parent compares, or aborts, which the parent sees as
 * not having exited. Two tests set flags in the test process itself.
 */
#include "msg/internal/arenaz_sampler.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/internal/startup_hooks.h"
#include "core/base/internal/sysinfo.h"
#include "core/flags/commandlineflag.h"
#include "core/flags/reflection.h"
#include "msg/internal/thread_safe_arena.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

// Sets a flag the way a command line does; also used in children, so failures abort.
void SetFlagFromText(const char* name, const char* value) {
  core::CommandLineFlag* flag = core::FindCommandLineFlag(name);
  std::string error;
  // For an unknown flag the error text stays empty, and the printed name alone identifies the
  // problem.
  if (flag == nullptr || !flag->ParseFrom(value, &error)) {
    std::fprintf(stderr, "cannot set %s to %s: %s\n", name, value, error.c_str());
    std::abort();
  }
}

// The live records of the process-wide recorder.
std::vector<const ThreadSafeArenaStats*> LiveRecords() {
  // The pointers remain usable after the iteration, even once an arena is gone, because the
  // recorder keeps its records; a later sample may refill them, though.
  std::vector<const ThreadSafeArenaStats*> live;
  GlobalThreadSafeArenazSampler().Iterate(
      [&](const ThreadSafeArenaStats& stats) { live.push_back(&stats); });
  return live;
}

// Creates arenas until one is sampled (the sample parameter must be small); the process must hold
// no other sampled arena. The calling thread's countdown starts afresh: the one it has may have
// been drawn under an earlier, larger parameter.
ThreadSafeArena* NewSampledArena() {
  // Zero makes the next construction take the first-arena path, which draws a stride under the
  // current parameter.
  global_sampling_state = {0, 0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto* arena = new ThreadSafeArena();
    // With no other sampled arena alive, any live record must belong to the arena just made.
    // Unsampled ones are deleted, and each attempt moves the countdown on.
    if (!LiveRecords().empty()) return arena;
    delete arena;
  }
  std::fprintf(stderr, "no arena was sampled\n");
  std::abort();
}

TEST_CASE("block sizes map to the histogram's bins") {
  struct Case {
    size_t bytes;
    size_t bin;
  };
  // The sizes sit on both sides of bin edges: 256 is the last size of bin 1 and 257 the first of
  // bin 2. 1 MiB still falls in bin 13, and one byte more reaches the open-ended last bin.
  const Case cases[] = {
      {0, 0},       {128, 0},        {129, 1},         {256, 1},          {257, 2},
      {4096, 5},    {4097, 6},       {32768, 8},       {size_t{1} << 20, 13},
      {(size_t{1} << 20) + 1, 14},   {size_t{2} << 20, 14},
  };
  for (const Case& c : cases) {
    CAPTURE(c.bytes);
    EXPECT_EQ(ThreadSafeArenaStats::FindBin(c.bytes), c.bin);
  }
}

TEST_CASE("a thread's first arena is sampled only when its first stride is 1") {
  const auto result = testing::RunInChild([] {
    SetThreadSafeArenazSampleParameterInternal(2);
    int sampled = 0;
    int skipped = 0;
    // Strides are random, so the loop repeats until both outcomes can be expected: a stride of 1
    // samples the arena, a longer one skips it.
    for (int i = 0; i < 400; ++i) {
      SamplingState state = {-1, 0};  // as a fresh thread's countdown after its first decrement
      ThreadSafeArenaStats* stats = SampleSlow(state);
      if (stats == nullptr) {
        // The first stride was more than 1: the countdown continues from it.
        if (state.sample_stride < 2 || state.next_sample != state.sample_stride - 1) std::abort();
        ++skipped;
      } else {
        // The weight is the used-up first stride, 1. The countdown holds the whole second stride,
        // because this arena was counted against the first.
        if (stats->weight != 1 || state.next_sample != state.sample_stride) std::abort();
        // Releasing the record at once keeps the recorder from filling up over the 400 rounds.
        UnsampleSlow(stats);
        ++sampled;
      }
    }
    // Printing whether each outcome occurred, not how often, gives the parent a fixed text to
    // compare despite the random draws.
    std::fprintf(stderr, "sampled=%d skipped=%d\n", sampled > 0, skipped > 0);
  });
  REQUIRE(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.output.find("sampled=1 skipped=1"), std::string::npos);
}

TEST_CASE("a disabled sampler still draws strides and samples nothing") {
  SetFlagFromText("pbarenaz_sample_enabled", "false");
  // -1 is a thread's first call and 0 an expired countdown, the values Sample can pass on; 1 shows
  // that the result does not depend on the countdown.
  for (int64_t next : {int64_t{-1}, int64_t{0}, int64_t{1}}) {
    CAPTURE(next);
    // A stride of -7 cannot be drawn, so a positive value afterwards proves that a new stride was
    // stored.
    SamplingState state = {next, -7};
    EXPECT_EQ(SampleSlow(state), nullptr);
    EXPECT_GE(state.sample_stride, 1);
    // The disabled check comes before the first-arena step, so nothing has been taken off the
    // countdown, even for -1.
    EXPECT_EQ(state.next_sample, state.sample_stride);
  }
  // This test runs in the shared process, so sampling must be switched on again for the tests that
  // follow.
  SetFlagFromText("pbarenaz_sample_enabled", "true");
  EXPECT(IsThreadSafeArenazEnabled());
}

TEST_CASE("invalid settings are logged and leave the old value") {
  struct Case {
    const char* flag;
    const char* message;
  };
  const Case cases[] = {
      {"pbarenaz_sample_parameter", "Invalid thread safe arenaz sample rate: 0"},
      {"pbarenaz_max_samples", "Invalid thread safe arenaz max samples: 0"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.flag);
    const auto result = testing::RunInChild([&] {
      // Setting 77 first shows that a refused 0 keeps the current maximum rather than restoring a
      // default. The parameter is left alone and should still read 1024.
      SetFlagFromText("pbarenaz_max_samples", "77");
      SetFlagFromText(c.flag, "0");
      std::fprintf(stderr, "parameter=%d max=%zu\n", ThreadSafeArenazSampleParameter(),
                   ThreadSafeArenazMaxSamples());
    });
    REQUIRE(result.exited);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_NE(result.output.find(c.message), std::string::npos);
    EXPECT_NE(result.output.find("parameter=1024 max=77"), std::string::npos);
  }
}

TEST_CASE("at the recorder's limit a further sample is dropped and counted") {
  const auto result = testing::RunInChild([] {
    SetThreadSafeArenazMaxSamplesInternal(3);
    ThreadSafeArenazSampler& recorder = GlobalThreadSafeArenazSampler();
    std::vector<ThreadSafeArenaStats*> live;
    for (int i = 0; i < 10; ++i) {
      // A countdown of 0 is an expired one, not a first call, so each round tries to register a
      // record, with weight 5. The state is rebuilt every time because SampleSlow stores a random
      // stride in it.
      SamplingState state = {0, 5};
      if (ThreadSafeArenaStats* stats = SampleSlow(state)) live.push_back(stats);
    }
    const size_t kept = live.size();
    std::fprintf(stderr, "kept=%zu dropped=%zu live=%zu\n", kept, recorder.dropped_samples(),
                 recorder.size_estimate());
    // A freed place is taken again, by the record of the arena that left.
    ThreadSafeArenaStats* released = live.back();
    // This leaves three live records, so the next registration is within the limit again. A weight
    // of 9, taken from the new state, shows that the reused record was prepared afresh and did not
    // keep its 5.
    UnsampleSlow(released);
    SamplingState state = {0, 9};
    ThreadSafeArenaStats* again = SampleSlow(state);
    std::fprintf(stderr, "reused=%d weight=%lld\n", again == released,
                 static_cast<long long>(again == nullptr ? -1 : again->weight));
  });
  REQUIRE(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  // The limit is soft: one registration may race past it, so the recorder keeps max + 1.
  EXPECT_NE(result.output.find("kept=4 dropped=6 live=4"), std::string::npos);
  EXPECT_NE(result.output.find("reused=1 weight=9"), std::string::npos);
}

TEST_CASE("a sampled arena records its blocks, its thread and its creation stack") {
  const auto result = testing::RunInChild([] {
    SetFlagFromText("pbarenaz_sample_parameter", "1");
    ThreadSafeArena* arena = NewSampledArena();
    const ThreadSafeArenaStats& stats = *LiveRecords().front();
    arena->Allocate(100);   // the first block
    arena->Allocate(5000);  // retires it with 100 bytes used
    // Failures are collected and printed, and the child aborts only at the end, so one run shows
    // every check that failed.
    bool ok = true;
    auto expect = [&](bool condition, const char* what) {
      if (!condition) std::fprintf(stderr, "failed: %s\n", what);
      ok &= condition;
    };
    // Bin 0 holds the construction's empty record; each block is counted in the bin of its size.
    expect(stats.block_histogram[0].num_allocations.load() == 1, "construction record");
    size_t blocks = 0;
    size_t first_size = 0;
    size_t largest = 0;
    // Bin 0 is skipped because the construction record sits there and no real block is that small.
    for (size_t bin = 1; bin < ThreadSafeArenaStats::kBlockHistogramBins; ++bin) {
      const auto& b = stats.block_histogram[bin];
      const int32_t n = b.num_allocations.load();
      if (n == 0) continue;
      blocks += n;
      const size_t bytes = b.bytes_allocated.load();
      // With a single block in the bin, the bin's byte total is that block's own size, which must
      // map back to the same bin.
      expect(n == 1 && ThreadSafeArenaStats::FindBin(bytes) == bin, "block in its bin");
      // Bins are visited in rising order and the second block is the larger, so the first bin in
      // use gives the first block and the last one gives the largest.
      if (first_size == 0) first_size = bytes;
      largest = bytes;
    }
    expect(blocks == 2, "two blocks");
    // The second block must hold the 5000 bytes and its own header, so doubling the first block is
    // not enough for it.
    expect(first_size >= 256 && largest >= 5000 + SerialArena::kBlockHeaderSize, "block sizes");
    const auto& retired = stats.block_histogram[ThreadSafeArenaStats::FindBin(first_size)];
    expect(retired.bytes_used.load() == 100, "retired block's used bytes");
    // The wasted count covers everything in the block outside the 100 used bytes, so the two add
    // up to the block's full size.
    expect(retired.bytes_wasted.load() == first_size - 100, "retired block's wasted bytes");
    expect(stats.max_block_size.load() == largest, "largest block");
    const uint64_t tid = static_cast<uint64_t>(core::base_internal::GetCachedTID());
    expect(stats.thread_ids.load() == uint64_t{1} << (tid % 63), "thread fingerprint");
    expect(stats.depth > 0 && stats.stack[0] != nullptr, "creation stack");
    // Another thread's first allocation gives it a block of its own and adds its bit.
    uint64_t other_tid = 0;
    // The join comes before other_tid and the counters are read, so the plain variable needs no
    // synchronisation.
    std::thread([&] {
      other_tid = static_cast<uint64_t>(core::base_internal::GetCachedTID());
      arena->Allocate(8);
    }).join();
    // The expected value is combined with OR, so it also holds when both thread ids fall on the
    // same bit.
    const uint64_t both = (uint64_t{1} << (tid % 63)) | (uint64_t{1} << (other_tid % 63));
    expect(stats.thread_ids.load() == both, "second thread's bit");
    // Three blocks are expected in these two bins: two from the first thread and one from the
    // second. A separate block for the second thread shows that it did not share the first
    // thread's.
    expect(stats.block_histogram[ThreadSafeArenaStats::FindBin(first_size)].num_allocations +
                   stats.block_histogram[ThreadSafeArenaStats::FindBin(largest)].num_allocations ==
               3,
           "second thread's block");

    // Destroyed, the record goes to the dead list and serves the next sampled arena, cleared.
    const ThreadSafeArenaStats* record = &stats;
    delete arena;
    expect(LiveRecords().empty(), "record released");
    ThreadSafeArena* next = NewSampledArena();
    expect(LiveRecords().front() == record, "record reused");
    // The new arena has allocated nothing, and its construction record adds only zeros, so
    // anything nonzero here would be left over from the destroyed arena.
    expect(record->max_block_size.load() == 0 && record->block_histogram[1].bytes_used == 0,
           "reused record cleared");
    delete next;
    if (!ok) std::abort();
  });
  CAPTURE(result.output);
  REQUIRE(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  // The child prints only when a check fails, so an empty output confirms that none did.
  EXPECT_EQ(result.output, "");
}

TEST_CASE("the default maximum block size flag bounds block growth") {
  struct Case {
    const char* value;
    size_t expected;
  };
  const Case cases[] = {{"65536", 65536}, {"32768", 32768}};
  for (const Case& c : cases) {
    CAPTURE(c.value);
    SetFlagFromText("msg_arena_default_max_block_size", c.value);
    // A serial arena's block after one of 1 MiB is capped at the maximum.
    ArenaBlock* block = ThreadSafeArena::AllocateBlock(size_t{1} << 20, 16);
    EXPECT_GE(block->size, c.expected);
    // The upper bound keeps the two cases apart: a limit of 32768 must give less than 65536 bytes,
    // which is the least the other case accepts. Rounding up within that range is allowed.
    EXPECT_LT(block->size, 2 * c.expected);
    ThreadSafeArena::FreeBlock(block);
  }
}

TEST_CASE("the runtime's start-up hook installs the listener that copies the sampler into flags") {
  const auto result = testing::RunInChild([] {
    // The child must start without a listener, otherwise finding one after InitMsgFlags would
    // prove nothing.
    if (GetThreadSafeArenazConfigListener() != nullptr) std::abort();
    msg_vornel::InitMsgFlags();
    const ThreadSafeArenazConfigListener listener = GetThreadSafeArenazConfigListener();
    if (listener == nullptr) std::abort();
    // The three setters change the sampler alone. Values unlike the defaults make sure that the
    // flags printed below got theirs from the listener call.
    SetThreadSafeArenazEnabledInternal(false);
    SetThreadSafeArenazSampleParameterInternal(77);
    SetThreadSafeArenazMaxSamplesInternal(99);
    listener();
    for (const char* name :
         {"pbarenaz_sample_enabled", "pbarenaz_sample_parameter", "pbarenaz_max_samples"}) {
      std::fprintf(stderr, "%s=%s\n", name,
                   core::FindCommandLineFlag(name)->CurrentValue().c_str());
    }
  });
  REQUIRE(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  // The whole output is compared, so a warning from the hook or the listener would fail the test
  // as well.
  EXPECT_EQ(result.output,
            "pbarenaz_sample_enabled=false\npbarenaz_sample_parameter=77\n"
            "pbarenaz_max_samples=99\n");
}

}  // namespace
}  // namespace internal
}  // namespace msg
