// The native heap profiler: its table, its shards, the hooks fed by the sampling driver, and the
// profile of a live JVM read back by the reference reader (go tool pprof).
#include "vurevured/java/agent/native_heapz_monitor.h"

#include <jni.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "javaprofiler/call_trace.h"
#include "pcmalloc/profile_drop_frames.h"
#include "rex/rex.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "util/java/jni_helper.h"
#include "vurevured/java/agent/jvm_profile_proto_builder.h"
#include "vurevured/java/agent/native_heapz_test_driver.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/pprof_raw_test_util.h"
#include "vurevured/java/agent/stack_trace.h"
#include "vurevured/java/agent/test_agent_jvm.h"

// The native thread's allocating function, named in the profile (outside any namespace, so that
// its name stands alone in the reader's text).
volatile int native_heapz_unattached_calls = 0;
[[gnu::noinline]] void NativeHeapzUnattachedCaller(int64_t handle, size_t size, double weight) {
  vurevured_java_agent::native_heapz_testing::SampledAllocation(handle, size, weight);
  // Work after the call keeps this frame on the stack (no tail call).
  native_heapz_unattached_calls = native_heapz_unattached_calls + 1;
}

namespace vurevured_java_agent {
namespace {

using native_heapz_testing::SampledAllocation;
using native_heapz_testing::SampledDeallocation;
using vornel::javaprofiler::kNativeFrameLineNumber;

// Starts the profiler (hooks registered) for one test and stops it at the end, so that no state
// stays behind.
class NativeHeapzSession {
 public:
  explicit NativeHeapzSession(uint8_t keep_freed_contexts) {
    NativeHeapzJvmFunctions::InterceptMalloc();
    monitor_.StartProfiling(keep_freed_contexts);
  }
  ~NativeHeapzSession() { monitor_.StopProfiling(); }
  NativeHeapzMonitor& monitor() { return monitor_; }

 private:
  NativeHeapzMonitor monitor_;
};

// Copies of the recorded contexts, released when done.
struct NativeHeapzContexts {
  NativeHeapzContexts() : list(NativeHeapzMonitor::CollectContexts()) {}
  ~NativeHeapzContexts() { NativeHeapzMonitor::ReleaseContexts(&list); }
  AllocContextInfoVector list;
};

// Runs `body` on a new thread, which has no JNI environment unless the body gives it one.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread(body).join();
}

TEST_CASE("The shard of an allocation handle") {
  const struct {
    int64_t handle;
    int shard;
  } cases[] = {{1, 126}, {2, 117}, {int64_t{0x100000001}, 41}};
  for (const auto& c : cases) {
    CAPTURE(c.handle);
    EXPECT_EQ(NativeHeapzMonitor::ShardOf(c.handle), c.shard);
  }
  for (int64_t handle = -1000; handle < 1000; ++handle) {
    const int shard = NativeHeapzMonitor::ShardOf(handle);
    REQUIRE((shard >= 0 && shard < NativeHeapzMonitor::kShards));
  }
}

TEST_CASE("CalculateHash covers the frames from skip on and is 0 when none is left") {
  JVMPI_CallFrame frames[] = {
      {3, reinterpret_cast<jmethodID>(uintptr_t{0x1000})},
      {kNativeFrameLineNumber, reinterpret_cast<jmethodID>(uintptr_t{0x2000})},
      {-1, reinterpret_cast<jmethodID>(uintptr_t{0x7f0000001234})},
  };
  const JVMPI_CallTrace trace = {nullptr, 3, frames};
  // Reference values computed apart from this code.
  const struct {
    int skip;
    uint64_t hash;
  } cases[] = {
      {0, 0x1e35f029e3b3a28bULL}, {1, 0x4ffe1dc17bf55258ULL}, {2, 0x93a6cdaa159320d9ULL},
      {3, 0},                     {7, 0},
  };
  for (const auto& c : cases) {
    CAPTURE(c.skip);
    EXPECT_EQ(HeapProfileTable::CalculateHash(trace, c.skip), c.hash);
  }
  // The skipped frames do not count: the tail alone hashes the same.
  const JVMPI_CallTrace tail = {nullptr, 2, frames + 1};
  EXPECT_EQ(HeapProfileTable::CalculateHash(tail, 0), HeapProfileTable::CalculateHash(trace, 1));
}

TEST_CASE("A child forked while a shard records finds the shard free (child process)") {
  NativeHeapzSession session(0);
  NativeHeapzMonitor::StaticData::LockedProfileTable& shard = NativeHeapzMonitor::static_data_.shards[0];
  std::atomic<bool> held{false};
  std::thread holder([&] {
    shard.LockForFork();  // as a sample being recorded holds it
    held.store(true);
    usleep(200000);
    shard.UnlockAfterFork();
  });
  while (!held.load()) usleep(1000);
  // The fork waits for the recording to end; the child's first use of the shard (its own sampled
  // allocations, or this) then finds it free. It spun for ever before.
  const testing::ChildResult r = testing::RunInChild([&] { (void)shard.Totals(); },
                                                     /*time_limit_seconds=*/10);
  holder.join();
  CAPTURE(r.output);
  EXPECT(!r.timed_out);
  EXPECT(r.exited);
}

TEST_CASE("HeapProfileTable keeps or drops a context whose allocations are all freed") {
  JVMPI_CallFrame frames[] = {{kNativeFrameLineNumber, reinterpret_cast<jmethodID>(uintptr_t{0x10})},
                              {kNativeFrameLineNumber, reinterpret_cast<jmethodID>(uintptr_t{0x20})}};
  const JVMPI_CallTrace trace = {nullptr, 2, frames};
  for (const bool keep : {false, true}) {
    CAPTURE(keep);
    HeapProfileTable table(keep);
    table.RecordAlloc(7, 100, 2.5, 0, trace);
    table.RecordAlloc(8, 40, 1, 0, trace);
    REQUIRE_EQ(table.context_count(), 1u);
    EXPECT_EQ(table.totals().alloc_count, 2);
    EXPECT_EQ(table.totals().alloc_bytes, 290.0);
    table.RecordFree(7);
    table.RecordFree(99);  // never recorded
    EXPECT_EQ(table.totals().free_count, 1);
    EXPECT_EQ(table.totals().free_bytes, 250.0);
    table.RecordFree(8);
    table.RecordFree(8);  // freed already
    if (keep) {
      REQUIRE_EQ(table.context_count(), 1u);
      HeapProfileTable::TracePair* pairs = table.CreateSortedTracePairs();
      const AllocContextInfo& context = *pairs[0].second;
      EXPECT_EQ(pairs[0].first, HeapProfileTable::CalculateHash(trace, 0));
      EXPECT_EQ(context.alloc_count, 2);
      EXPECT_EQ(context.free_count, 2);
      EXPECT_EQ(context.alloc_bytes - context.free_bytes, 0.0);
      EXPECT_EQ(context.alloc_weight, 3.5);
      llalloc::Free(pairs);
      EXPECT_EQ(table.totals().free_count, 2);
    } else {
      EXPECT_EQ(table.context_count(), 0u);
      const NativeHeapUsage& t = table.totals();
      EXPECT_EQ(t.alloc_count, 0);
      EXPECT_EQ(t.free_count, 0);
      EXPECT_EQ(t.alloc_bytes, 0.0);
      EXPECT_EQ(t.free_bytes, 0.0);
      EXPECT_EQ(t.alloc_weight, 0.0);
      EXPECT_EQ(t.free_weight, 0.0);
    }
  }
}

TEST_CASE("HeapProfileTable sorts contexts by live bytes and records nothing without frames") {
  JVMPI_CallFrame frames[] = {{1, reinterpret_cast<jmethodID>(uintptr_t{0x10})},
                              {2, reinterpret_cast<jmethodID>(uintptr_t{0x20})},
                              {3, reinterpret_cast<jmethodID>(uintptr_t{0x30})}};
  HeapProfileTable table(false);
  // Three traces (the frames from skip on), with 100, 3 GiB and 50 live bytes: beyond 32 bits.
  table.RecordAlloc(1, 100, 1, 2, JVMPI_CallTrace{nullptr, 3, frames});
  table.RecordAlloc(2, uint64_t{3} << 30, 1, 1, JVMPI_CallTrace{nullptr, 3, frames});
  table.RecordAlloc(3, 50, 1, 0, JVMPI_CallTrace{nullptr, 3, frames});
  table.RecordAlloc(4, 1000, 1, 3, JVMPI_CallTrace{nullptr, 3, frames});  // nothing left
  REQUIRE_EQ(table.context_count(), 3u);
  EXPECT_EQ(table.totals().alloc_count, 3);
  HeapProfileTable::TracePair* pairs = table.CreateSortedTracePairs();
  const int expected_depths[] = {2, 1, 3};
  for (int i = 0; i < 3; ++i) {
    CAPTURE(i);
    EXPECT_EQ(pairs[i].second->trace.num_frames, expected_depths[i]);
    EXPECT_EQ(pairs[i].first, HeapProfileTable::CalculateHash(pairs[i].second->trace, 0));
  }
  // The copy holds the frames from skip on.
  EXPECT_EQ(pairs[1].second->trace.frames[0].method_id, frames[2].method_id);
  llalloc::Free(pairs);
}

TEST_CASE("Sampled hooks: free with keep_freed 0 leaves nothing, with 1 the context stays") {
  for (const uint8_t keep : {0, 1}) {
    CAPTURE(static_cast<int>(keep));
    NativeHeapzSession session(keep);
    OnFreshThread([] {
      SampledAllocation(0x5001, 64, 3);
      SampledDeallocation(0x5001);
    });
    NativeHeapzContexts contexts;
    const NativeHeapUsage usage = session.monitor().CollectUsage();
    if (keep == 0) {
      EXPECT_EQ(contexts.list.size(), 0u);
      EXPECT_EQ(usage.alloc_count, 0);
      EXPECT_EQ(usage.free_count, 0);
      EXPECT_EQ(usage.alloc_bytes, 0.0);
      EXPECT_EQ(usage.free_weight, 0.0);
    } else {
      REQUIRE_EQ(contexts.list.size(), 1u);
      const AllocContextInfo& context = *contexts.list[0];
      EXPECT_EQ(context.alloc_bytes, 192.0);
      EXPECT_EQ(context.alloc_bytes - context.free_bytes, 0.0);
      EXPECT_EQ(usage.alloc_count, 1);
      EXPECT_EQ(usage.free_count, 1);
      EXPECT_EQ(usage.alloc_weight, 3.0);
    }
  }
}

// Allocations from one call site, so with one trace. Opaque to the optimiser, which would
// otherwise unroll the loop into one call site per handle.
[[gnu::noipa]] void NativeHeapzAllocateAtOneSite(const int64_t* handles, int count) {
  for (int i = 0; i < count; ++i) SampledAllocation(handles[i], 10, 1);
}

TEST_CASE("Sampled hooks: one trace in one shard is one context, in two shards two") {
  // Another handle of handle 1's shard.
  int64_t same_shard = 2;
  while (NativeHeapzMonitor::ShardOf(same_shard) != NativeHeapzMonitor::ShardOf(1)) ++same_shard;
  REQUIRE_NE(NativeHeapzMonitor::ShardOf(2), NativeHeapzMonitor::ShardOf(1));
  const struct {
    int64_t second;
    size_t contexts;
  } cases[] = {{same_shard, 1}, {2, 2}};
  for (const auto& c : cases) {
    CAPTURE(c.second);
    NativeHeapzSession session(0);
    OnFreshThread([&] {
      const int64_t handles[] = {1, c.second};
      NativeHeapzAllocateAtOneSite(handles, 2);
    });
    NativeHeapzContexts contexts;
    REQUIRE_EQ(contexts.list.size(), c.contexts);
    int32_t allocations = 0;
    for (const AllocContextInfo* context : contexts.list) {
      allocations += context->alloc_count;
      // The native stack: program counters, the driver's own frame left out.
      REQUIRE_GT(context->trace.num_frames, 0);
      EXPECT_EQ(context->trace.frames[0].lineno, kNativeFrameLineNumber);
      EXPECT_EQ(HeapProfileTable::CalculateHash(context->trace, 0),
                HeapProfileTable::CalculateHash(contexts.list[0]->trace, 0));
    }
    EXPECT_EQ(allocations, 2);
  }
}

// Stand-ins for the JVM's stack walker: `fake_walker_frames` frames, frame i with method id
// 0x1000 + i and bytecode index i (the JDK's walker: Java frames only), or with the first
// `fake_walker_native` of them native frames (a walker that gives the native frames first).
int fake_walker_frames = 0;
int fake_walker_native = 0;
void FakeWalker(JVMPI_CallTrace* trace, jint depth, void*) {
  const int count = fake_walker_frames < depth ? fake_walker_frames : depth;
  for (int i = 0; i < count; ++i) {
    trace->frames[i] = {i < fake_walker_native ? kNativeFrameLineNumber : i,
                        reinterpret_cast<jmethodID>(uintptr_t{0x1000} + i)};
  }
  trace->num_frames = count;
}

TEST_CASE("Sampled hooks on a thread with a JNI environment: the walker's Java frames") {
  ASGCTType& walker = JStackTrace::GetASGCT();
  const ASGCTType saved = walker;
  walker = &FakeWalker;
  const struct {
    int native;  // leading native frames of the walker's trace
    int frames;
  } cases[] = {{0, 1}, {0, 7}, {6, 5}, {6, 6}, {6, 7}, {6, 9}};
  for (const auto& c : cases) {
    CAPTURE(c.native);
    CAPTURE(c.frames);
    fake_walker_native = c.native;
    fake_walker_frames = c.frames;
    NativeHeapzSession session(0);
    OnFreshThread([] {
      // The walker is a stand-in: the environment is only looked at, never called.
      JNIEnv* fake_env = reinterpret_cast<JNIEnv*>(uintptr_t{0x40});
      util::java::JniHelper::ResetThreadLocalJniEnv(fake_env);
      SampledAllocation(0x6001, 8, 1);
      util::java::JniHelper::ResetThreadLocalJniEnv(nullptr);
    });
    NativeHeapzContexts contexts;
    if (c.native > 0 && c.frames == 6) {
      // Nothing is left after the hook's own frames.
      EXPECT_EQ(contexts.list.size(), 0u);
      EXPECT_EQ(session.monitor().CollectUsage().alloc_count, 0);
      continue;
    }
    REQUIRE_EQ(contexts.list.size(), 1u);
    const JVMPI_CallTrace& trace = contexts.list[0]->trace;
    if (c.native > 0 && c.frames == 5) {
      // Too short a trace for the hook's frames: the native stack stands in.
      EXPECT_EQ(trace.frames[0].lineno, kNativeFrameLineNumber);
      continue;
    }
    if (c.native > 0) {
      REQUIRE_EQ(trace.num_frames, c.frames - NativeHeapzMonitor::kJavaSkipFrames);
      EXPECT_EQ(trace.frames[0].lineno, NativeHeapzMonitor::kJavaSkipFrames);
      EXPECT_EQ(trace.frames[0].method_id,
                reinterpret_cast<jmethodID>(uintptr_t{0x1000} + NativeHeapzMonitor::kJavaSkipFrames));
      continue;
    }
    // Java frames alone: the allocating thread's native frames (this test's, in loaded images),
    // then every Java frame, the innermost first.
    REQUIRE_GT(trace.num_frames, c.frames);
    const int native = trace.num_frames - c.frames;
    for (int i = 0; i < native; ++i) EXPECT_EQ(trace.frames[i].lineno, kNativeFrameLineNumber);
    for (int i = 0; i < c.frames; ++i) {
      EXPECT_EQ(trace.frames[native + i].lineno, i);
      EXPECT_EQ(trace.frames[native + i].method_id,
                reinterpret_cast<jmethodID>(uintptr_t{0x1000} + i));
    }
  }
  fake_walker_native = 0;
  walker = saved;
}

// A walker that allocates while the profiler is recording on its thread, as code inside a hook
// might: a sampled allocation of its own, then the 7 frames of FakeWalker.
void ReenteringWalker(JVMPI_CallTrace* trace, jint depth, void* context) {
  SampledAllocation(0x6102, 16, 1);
  fake_walker_frames = 7;
  FakeWalker(trace, depth, context);
}

TEST_CASE("A hook re-entered on its own thread records nothing (the guard without the launcher)") {
  ASGCTType& walker = JStackTrace::GetASGCT();
  const ASGCTType saved = walker;
  walker = &ReenteringWalker;
  NativeHeapzSession session(0);
  OnFreshThread([] {
    util::java::JniHelper::ResetThreadLocalJniEnv(reinterpret_cast<JNIEnv*>(uintptr_t{0x40}));
    SampledAllocation(0x6101, 8, 1);
    util::java::JniHelper::ResetThreadLocalJniEnv(nullptr);
    // Out of the hook, the thread records again.
    SampledAllocation(0x6103, 8, 1);
  });
  walker = saved;
  const NativeHeapUsage usage = session.monitor().CollectUsage();
  EXPECT_EQ(usage.alloc_count, 2);
  EXPECT_EQ(usage.alloc_bytes, 16.0);
}

TEST_CASE("Live bytes and counts reach the profile traces beyond 32 bits") {
  JVMPI_CallFrame frame = {kNativeFrameLineNumber, reinterpret_cast<jmethodID>(uintptr_t{0x10})};
  AllocContextInfo big = {};
  big.alloc_bytes = double(int64_t{5} << 30) + 7;
  big.free_bytes = double(int64_t{1} << 30);
  big.alloc_weight = 12.75;
  big.free_weight = 2;
  big.trace = {nullptr, 1, &frame};
  AllocContextInfo* list[] = {&big};
  const NativeTraceConverter converter(list, 1);
  const auto traces = converter.GetTraces();
  const auto counts = converter.GetCounts();
  const int64_t live = (int64_t{4} << 30) + 7;
  EXPECT_EQ(traces[0].metric_value, live);
  EXPECT_EQ(traces[0].trace_and_labels.trace, &big.trace);
  EXPECT_EQ(counts[0], 11);  // 10.75 objects
  // Estimated objects past 32 bits keep their count too.
  big.alloc_weight = 3e9 + 2;
  EXPECT_EQ(NativeTraceConverter(list, 1).GetCounts()[0], int64_t{3000000000});
}

// Sampled allocations of one trace, some freed, as the table of one shard records them.
struct NativeSample {
  uint64_t size;
  double weight;  // the allocations the sample stands for
  bool freed;
};

TEST_CASE("A context's objects are its live weights rounded, at least one per live sample; its "
          "bytes label is the allocation's size") {
  JVMPI_CallFrame frame = {kNativeFrameLineNumber, reinterpret_cast<jmethodID>(uintptr_t{0x10})};
  const JVMPI_CallTrace trace = {nullptr, 1, &frame};
  constexpr uint64_t k10MiB = 10 << 20;
  struct Case {
    std::string what;
    std::vector<NativeSample> samples;
    int64_t objects;
    int64_t label;
  } cases[] = {
      // A block above the sampling period stands for about one allocation, under or over.
      {"10 MiB at 0.9699", {{k10MiB, 0.9699, false}}, 1, k10MiB},
      {"10 MiB at 0.88", {{k10MiB, 0.88, false}}, 1, k10MiB},
      {"10 MiB at 1.19", {{k10MiB, 1.19, false}}, 1, k10MiB},
      {"10 MiB at 1.6", {{k10MiB, 1.6, false}}, 2, k10MiB},
      {"a live sample under half an object", {{4096, 0.3, false}}, 1, 4096},
      {"three small ones", {{64, 32768.4, false}, {64, 32768.4, false}, {64, 32768.4, false}},
       98305, 64},
      {"one of two freed", {{1000, 2.4, false}, {1000, 2.5, true}}, 2, 1000},
      {"two sizes", {{100, 10, false}, {300, 10, false}}, 20, 200},
      {"the live size of two", {{100, 10, true}, {300, 10, false}}, 10, 300},
      {"all freed, context kept", {{512, 1.2, true}, {512, 1.3, true}}, 0, 512},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    HeapProfileTable table(true);
    int64_t handle = 1;
    for (const NativeSample& sample : c.samples) {
      table.RecordAlloc(handle++, sample.size, sample.weight, 0, trace);
    }
    handle = 1;
    for (const NativeSample& sample : c.samples) {
      if (sample.freed) table.RecordFree(handle);
      ++handle;
    }
    REQUIRE_EQ(table.context_count(), 1u);
    HeapProfileTable::TracePair* pairs = table.CreateSortedTracePairs();
    AllocContextInfo* list[] = {pairs[0].second};
    const NativeTraceConverter converter(list, 1);
    EXPECT_EQ(converter.GetCounts()[0], c.objects);
    const auto traces = converter.GetTraces();
    REQUIRE_EQ(traces[0].trace_and_labels.labels.size(), 1u);
    const vornel::javaprofiler::SampleLabel& label = traces[0].trace_and_labels.labels[0];
    EXPECT_EQ(label.key, "bytes");
    EXPECT_EQ(label.num, c.label);
    EXPECT_EQ(label.num_unit, "bytes");
    llalloc::Free(pairs);
  }
}

TEST_CASE("Ten kept 10 MiB blocks sampled in ten shards make one sample of ten objects") {
  JVMPI_CallFrame frame = {kNativeFrameLineNumber, reinterpret_cast<jmethodID>(uintptr_t{0x10})};
  // The weights the allocator gave ten such blocks in one run.
  const double weights[] = {1.0685, 1.1950, 0.9699, 0.9758, 1.1805,
                            1.1672, 1.0074, 0.9754, 1.1753, 1.1526};
  constexpr double k10MiB = 10 << 20;
  std::vector<AllocContextInfo> contexts(10);
  std::vector<AllocContextInfo*> list;
  double bytes = 0;
  for (int i = 0; i < 10; ++i) {
    AllocContextInfo& c = contexts[i];
    c = {};
    c.alloc_weight = weights[i];
    c.alloc_count = 1;
    c.alloc_bytes = k10MiB * weights[i];
    c.trace = {nullptr, 1, &frame};
    list.push_back(&c);
    bytes += c.alloc_bytes;
  }
  const std::unique_ptr<vurevured::profiles::Profile> profile =
      NativeTraceToProtoConverter(list.data(), 10).CreateProto(nullptr, nullptr);
  REQUIRE_EQ(profile->sample_size(), 1);
  const vurevured::profiles::Sample& sample = profile->sample(0);
  EXPECT_EQ(sample.value(0), 10);
  // Each context's bytes cut to whole bytes.
  EXPECT_LE(static_cast<double>(sample.value(1)), bytes);
  EXPECT_GT(static_cast<double>(sample.value(1)), bytes - 10);
  REQUIRE_EQ(sample.label_size(), 1);
  EXPECT_EQ(sample.label(0).num(), int64_t{10} << 20);
}

TEST_CASE("DumpProfile and CollectUsage before start and after stop") {
  testing::LogRecords logs({"native_heapz_monitor.cc"});
  NativeHeapzMonitor monitor;
  NativeOutputStream stream;
  const NativeHeapUsage before = monitor.CollectUsage();
  EXPECT_EQ(before.alloc_count, 0);
  EXPECT_EQ(before.alloc_bytes, 0.0);
  EXPECT_EQ(before.alloc_weight, 0.0);
  EXPECT_EQ(monitor.DumpProfile(nullptr, nullptr, &stream), NativeHeapzMonitor::kNotStarted);
  EXPECT_EQ(monitor.DumpProfile(nullptr, nullptr, nullptr), NativeHeapzMonitor::kNotWritten);

  NativeHeapzJvmFunctions::InterceptMalloc();
  monitor.StartProfiling(1);
  OnFreshThread([] { SampledAllocation(0x7001, 10, 1); });
  EXPECT_EQ(monitor.CollectUsage().alloc_count, 1);
  // A second start changes nothing, not even the kept record.
  monitor.StartProfiling(0);
  EXPECT_EQ(monitor.CollectUsage().alloc_count, 1);
  monitor.StopProfiling();
  EXPECT_EQ(monitor.CollectUsage().alloc_count, 0);
  EXPECT_EQ(monitor.DumpProfile(nullptr, nullptr, &stream), NativeHeapzMonitor::kNotStarted);
  // After a new start the earlier records are gone.
  monitor.StartProfiling(1);
  EXPECT_EQ(monitor.CollectUsage().alloc_count, 0);
  monitor.StopProfiling();
  EXPECT_EQ(logs.Take(), (std::vector<std::string>{"I Native heapz profiling hasn't started.",
                                                   "I Native heapz profiling hasn't started."}));
}

TEST_CASE("Without InterceptMalloc a started profiler records nothing (fresh process)") {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "Without InterceptMalloc a started profiler records nothing (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  NativeHeapzMonitor monitor;
  monitor.StartProfiling(1);
  OnFreshThread([] { SampledAllocation(0x8001, 10, 1); });
  EXPECT_EQ(monitor.CollectUsage().alloc_count, 0);
  monitor.StopProfiling();
  // With it, the next start registers the hooks.
  NativeHeapzJvmFunctions::InterceptMalloc();
  monitor.StartProfiling(1);
  OnFreshThread([] { SampledAllocation(0x8001, 10, 1); });
  EXPECT_EQ(monitor.CollectUsage().alloc_count, 1);
  monitor.StopProfiling();
}

// ---- in a JVM ----

// NativeHeapProbe.allocate: one sampled allocation on this Java thread.
void JNICALL NativeHeapzProbeAllocate(JNIEnv* env, jclass, jlong handle, jlong size) {
  JNIEnv* const saved = util::java::JniHelper::GetThreadLocalJniEnvNoAlloc();
  util::java::JniHelper::ResetThreadLocalJniEnv(env);
  SampledAllocation(handle, static_cast<size_t>(size), 2);
  util::java::JniHelper::ResetThreadLocalJniEnv(saved);
}

jclass BindNativeHeapProbe(JNIEnv* env) {
  jclass probe = env->FindClass("com/vornel/agenttest/NativeHeapProbe");
  REQUIRE(probe != nullptr);
  JNINativeMethod native = {const_cast<char*>("allocate"), const_cast<char*>("(JJ)V"),
                            reinterpret_cast<void*>(&NativeHeapzProbeAllocate)};
  REQUIRE_EQ(env->RegisterNatives(probe, &native, 1), 0);
  return probe;
}

TEST_CASE("JVM: a Java thread's trace is its native frames, then every Java frame") {
  JNIEnv* env = AgentJvmEnv();
  jclass probe = BindNativeHeapProbe(env);
  jmethodID nest = env->GetStaticMethodID(probe, "nest", "(IJJ)V");
  jmethodID allocate = env->GetStaticMethodID(probe, "allocate", "(JJ)V");
  REQUIRE(nest != nullptr);
  REQUIRE(allocate != nullptr);
  // nest(levels) runs levels + 1 frames of nest above the native's own frame. The JDK's walker
  // gives Java frames only: none of them may be dropped as the hook's.
  for (const int frames : {2, 6}) {
    CAPTURE(frames);
    NativeHeapzSession session(0);
    env->CallStaticVoidMethod(probe, nest, frames - 2, jlong{0x9001}, jlong{100});
    REQUIRE_FALSE(env->ExceptionCheck());
    NativeHeapzContexts contexts;
    REQUIRE_EQ(contexts.list.size(), 1u);
    const JVMPI_CallTrace& trace = contexts.list[0]->trace;
    int native = 0;
    while (native < trace.num_frames && trace.frames[native].lineno == kNativeFrameLineNumber) {
      ++native;
    }
    EXPECT_GE(native, 1);  // the native method's own code
    REQUIRE_EQ(trace.num_frames - native, frames);
    EXPECT_EQ(trace.frames[native].method_id, allocate);
    for (int i = native + 1; i < trace.num_frames; ++i) EXPECT_EQ(trace.frames[i].method_id, nest);
  }
  env->DeleteLocalRef(probe);
}

TEST_CASE("JVM: the native heap profile read by go tool pprof names the allocating frames") {
  JNIEnv* env = AgentJvmEnv();
  jvmtiEnv* jvmti = PersistentData::GetData()->jvmti_;
  jclass probe = BindNativeHeapProbe(env);
  jmethodID retain = env->GetStaticMethodID(probe, "retain", "(JJ)V");
  REQUIRE(retain != nullptr);
  NativeHeapzSession session(0);
  // Java: 1000 bytes, weight 2 (the native's); native thread: 2048 bytes, weight 3.
  env->CallStaticVoidMethod(probe, retain, jlong{0xa001}, jlong{1000});
  REQUIRE_FALSE(env->ExceptionCheck());
  OnFreshThread([] { NativeHeapzUnattachedCaller(0xa002, 2048, 3); });

  std::unique_ptr<vurevured::profiles::Profile> profile =
      session.monitor().CreateProfileProto(env, jvmti);
  const std::string raw = pprof_raw::RawProfile(profile->SerializeAsString());
  CAPTURE(raw);
  // The Java thread's trace begins at the allocating native code, above every Java frame.
  EXPECT_EQ(pprof_raw::SpaceOf(
                raw, "vurevured_java_agent::(anonymous namespace)::NativeHeapzProbeAllocate"),
            2000);
  EXPECT_NE(raw.find(" com.vornel.agenttest.NativeHeapProbe.allocate"), std::string::npos);
  EXPECT_NE(raw.find(" com.vornel.agenttest.NativeHeapProbe.retain"), std::string::npos);
  EXPECT_EQ(pprof_raw::SpaceOf(raw, "NativeHeapzUnattachedCaller"), 6144);
  // No frame the builder drops is left in the profile: none whose whole name, qualified or not,
  // with or without its parameters, is one of the pattern's.
  const std::string drop = std::string(pcmalloc::pcmalloc_internal::kProfileDropFrames) +
                           "|MallocHook::InvokeSampledNewHook(Slow)?|SampleifyAllocation|"
                           "NativeHeapzJvmFunctions::MallocHookFromPcMalloc";
  const ::Rex drop_pattern("(.*::)?(" + drop + ")(\\(.*)?");
  for (int64_t i = 0; i < profile->function_size(); ++i) {
    const std::string& name = profile->string_table(profile->function(i).name());
    CAPTURE(name);
    EXPECT_FALSE(::Rex::FullMatchN(name, drop_pattern, nullptr, 0));
  }
  env->DeleteLocalRef(probe);
}

}  // namespace
}  // namespace vurevured_java_agent
