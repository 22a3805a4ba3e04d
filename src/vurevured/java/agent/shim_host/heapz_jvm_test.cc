// The jvm kind of heap profiles against scripted doubles of the JVM library's heap functions,
// defined by this host (shim_host_test.cc makes the program's own symbols the JVM library). Each
// double hands out crafted 56-byte records whose sizes say which function gave them.
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/heapz_monitor.h"
#include "vurevured/java/agent/native_heapz_test_driver.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/profiles/proto/profile.msg.h"

namespace {

using vornel::javaprofiler::JVMPI_CallFrame;
using vornel::javaprofiler::JVMPI_CallTrace;
using vurevured_java_agent::StackTraceData;

// The record sizes each function gives (the first record of each array), and the scripted extra
// records appended to every array.
constexpr int32_t kHeapSize = 1000;
// A case tells which double served a dump by comparing the profile's "bytes" labels with these
// sizes, so the four values must differ from one another.
constexpr int32_t kCachedSize = 2000;
constexpr int32_t kRecentSize = 3000;
constexpr int32_t kFrequentSize = 4000;

JVMPI_CallFrame frames[1];
// Every record of every array points at this one static trace, so releasing an array leaves it
// alone. Its single frame stays zeroed until TheHost fills in a real method.
JVMPI_CallTrace trace = {nullptr, 1, frames};
std::vector<int32_t> extra_sizes;
std::atomic<int> calls[4];  // heap, cached, recent, frequent
// Arrays handed out and arrays released, each in call order. Comparing the two vectors shows a
// leak as a missing entry and a wrong release order as a mismatch.
std::vector<StackTraceData*> given;
std::vector<StackTraceData*> freed;

// Builds a fresh array for each call and passes it to the caller, who gives it back through
// VornelFree. With extra_sizes {0, 7}, the cached double hands out sizes 2000, 0, 7 and a count of
// 3.
void Give(int which, int32_t size, StackTraceData** out, int32_t* count) {
  calls[which].fetch_add(1);
  const size_t n = 1 + extra_sizes.size();
  // The trailing parentheses zero the whole array, so the fields not set below read as 0 rather
  // than as leftover memory.
  auto* records = new StackTraceData[n]();
  records[0].trace = &trace;
  records[0].size = size;
  for (size_t i = 1; i < n; ++i) {
    records[i].trace = &trace;
    records[i].size = extra_sizes[i - 1];
  }
  given.push_back(records);
  *out = records;
  *count = static_cast<int32_t>(n);
}

}  // namespace

// The natives of native heap profiles, called directly (this host has no Java stand-ins).
extern "C" void Java_com_vornel_monitoring_runtime_AgentBridge_startNativeHeapProfiling(JNIEnv*,
                                                                                       jclass,
                                                                                       jboolean);
extern "C" jint Java_com_vornel_monitoring_runtime_AgentBridge_exportNativeHeapzFormatImpl(
    JNIEnv*, jclass, jobject);

// C linkage and default visibility keep the plain name visible to a lookup by name in the
// program's symbols. Without either, such a lookup would not find the double.
extern "C" __attribute__((visibility("default"))) void VornelGetHeapStackTraces(
    StackTraceData** out, int32_t* count) {
  Give(0, kHeapSize, out, count);
}
extern "C" __attribute__((visibility("default"))) void VornelGetCachedHeapStackTraces(
    StackTraceData** out, int32_t* count) {
  Give(1, kCachedSize, out, count);
}
extern "C" __attribute__((visibility("default"))) void VornelGetRecentGarbageTraces(
    StackTraceData** out, int32_t* count) {
  Give(2, kRecentSize, out, count);
}
extern "C" __attribute__((visibility("default"))) void VornelGetFrequentGarbageTraces(
    StackTraceData** out, int32_t* count) {
  Give(3, kFrequentSize, out, count);
}
extern "C" __attribute__((visibility("default"))) void VornelFree(StackTraceData* records) {
  // The pointer is noted before the release. Afterwards only its value is compared, and the
  // records behind it must not be read.
  freed.push_back(records);
  delete[] records;
}

namespace vurevured_java_agent {
namespace {

std::atomic<int> collections{0};
// JVMTI sends this event while the VM is still stopped, so the callback must not use JNI or most
// JVMTI functions. Raising an atomic counter needs neither.
void JNICALL CountCollection(jvmtiEnv*) { collections.fetch_add(1); }

struct Host {
  JNIEnv* env;
  // Borrowed from PersistentData, not owned by the host.
  HeapzMonitor* monitor;
};

// The shim host's JVM (as shim_host_test.cc makes it: the default jvm kind, sampling:4096), a
// JVMTI environment of its own that counts finished collections, and a Java frame for the traces.
const Host& TheHost() {
  // The function-local static runs this set-up once, on the first call. The cases in this process
  // therefore share one JVM, one agent and one collection counter.
  static const Host host = [] {
    testing::TestJvmSettings settings;
    settings.options = {"-agentlib:vornel3agentlib=sampling:4096"};
    settings.global_scope = true;
    JavaVM* vm = testing::TestJvm(settings);
    Host h;
    h.env = testing::TestJvmEnv();
    jvmtiEnv* counter = nullptr;
    // Asking GetEnv for a JVMTI version creates a new environment, so the callbacks and
    // capabilities set here do not replace those of the agent's own environment.
    REQUIRE_EQ(vm->GetEnv(reinterpret_cast<void**>(&counter), JVMTI_VERSION_11), JNI_OK);
    jvmtiCapabilities capabilities = {};
    capabilities.can_generate_garbage_collection_events = 1;
    // The capability has to be held before the event is enabled below, or SetEventNotificationMode
    // answers with an error.
    REQUIRE_EQ(counter->AddCapabilities(&capabilities), JVMTI_ERROR_NONE);
    jvmtiEventCallbacks callbacks = {};
    callbacks.GarbageCollectionFinish = &CountCollection;
    REQUIRE_EQ(counter->SetEventCallbacks(&callbacks, sizeof(callbacks)), JVMTI_ERROR_NONE);
    REQUIRE_EQ(counter->SetEventNotificationMode(JVMTI_ENABLE,
                                                 JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, nullptr),
               JVMTI_ERROR_NONE);
    jclass thread = h.env->FindClass("java/lang/Thread");
    // A method ID stays valid as long as its class is loaded, and java.lang.Thread is never
    // unloaded, so the local reference can go right after this.
    frames[0] = {0, h.env->GetStaticMethodID(thread, "currentThread", "()Ljava/lang/Thread;")};
    h.env->DeleteLocalRef(thread);
    PersistentData* data = PersistentData::GetData();
    REQUIRE(data != nullptr);
    // The cases below ask for behaviour of the jvm kind, so set-up stops here if the agent settled
    // on another one.
    REQUIRE_EQ(data->heapz_type_.load(), PersistentData::kJvm);
    h.monitor = data->heapz_monitor();
    return h;
  }();
  return host;
}

// What a dump wrote and answered: its status and the "bytes" labels of its samples, in order.
struct Answer {
  int32_t status;
  int64_t bytes_written;
  std::vector<int64_t> sizes;
};

// Runs one request against a new Java ByteArrayOutputStream, then copies the bytes back and parses
// them as a profile. A request that writes nothing still passes the parse, because empty input is
// a valid empty message, and sizes stays empty.
template <typename Call>
Answer Ask(Call call) {
  const Host& host = TheHost();
  JNIEnv* env = host.env;
  jclass buffer_class = env->FindClass("java/io/ByteArrayOutputStream");
  jobject buffer = env->NewObject(buffer_class, env->GetMethodID(buffer_class, "<init>", "()V"));
  JavaOutputStream out(env);
  REQUIRE(out.Initialize(buffer));
  Answer answer;
  answer.status = call(host.monitor, &out, env);
  answer.bytes_written = out.bytes_written();
  auto bytes = static_cast<jbyteArray>(
      env->CallObjectMethod(buffer, env->GetMethodID(buffer_class, "toByteArray", "()[B")));
  std::string data(static_cast<size_t>(env->GetArrayLength(bytes)), '\0');
  env->GetByteArrayRegion(bytes, 0, env->GetArrayLength(bytes),
                          reinterpret_cast<jbyte*>(data.data()));
  vurevured::profiles::Profile profile;
  REQUIRE(profile.ParseFromString(data));
  for (const auto& sample : profile.sample()) {
    for (const auto& label : sample.label()) {
      // A label's key is an index into the profile's string table, not the text itself. A label
      // whose number is 0 is kept too, which the size 0 case relies on.
      if (profile.string_table(static_cast<int>(label.key())) == "bytes") {
        answer.sizes.push_back(label.num());
      }
    }
  }
  // This native code does not return to Java between requests, so local references would pile up
  // over the cases if they were not dropped here.
  env->DeleteLocalRef(bytes);
  env->DeleteLocalRef(buffer);
  env->DeleteLocalRef(buffer_class);
  return answer;
}

// Clears extra_sizes too, so a case sets its extra records after this call. The collections
// counter is left running, and cases compare it with a value read beforehand.
void ResetCalls() {
  for (auto& c : calls) c = 0;
  given.clear();
  freed.clear();
  extra_sizes.clear();
}

TEST_CASE("JVM: the jvm kind's heap request: peak answers 2 unwritten, 0x10 the cached traces "
          "without a collection, 0 the heap traces after one; each array released once") {
  TheHost();
  ResetCalls();
  const Answer peak = Ask([](HeapzMonitor* m, OutputStream* out, JNIEnv* env) {
    return m->DumpInfo(HeapzMonitor::kPeak, out, env);
  });
  EXPECT_EQ(peak.status, HeapzMonitor::kNotSupported);
  EXPECT_EQ(peak.bytes_written, 0);
  // Peak is turned down before any trace function is asked, so there is no array to release
  // either.
  for (auto& c : calls) EXPECT_EQ(c.load(), 0);

  const int collections_before = collections.load();
  const Answer cached = Ask([](HeapzMonitor* m, OutputStream* out, JNIEnv* env) {
    return m->DumpInfo(HeapzMonitor::kNoForcedGc, out, env);
  });
  EXPECT_EQ(cached.status, HeapzMonitor::kWritten);
  EXPECT_EQ(cached.sizes, (std::vector<int64_t>{kCachedSize}));
  EXPECT_EQ(calls[0].load(), 0);
  EXPECT_EQ(calls[1].load(), 1);
  EXPECT_EQ(collections.load(), collections_before);

  const Answer heap = Ask([](HeapzMonitor* m, OutputStream* out, JNIEnv* env) {
    return m->DumpInfo(0, out, env);
  });
  EXPECT_EQ(heap.status, HeapzMonitor::kWritten);
  EXPECT_EQ(heap.sizes, (std::vector<int64_t>{kHeapSize}));
  EXPECT_EQ(calls[0].load(), 1);
  // Only a rise is required, as the number of collections one request brings about is left open.
  EXPECT_GT(collections.load(), collections_before);
  // The cached array and then the heap array must have come back, in that order and once each.
  EXPECT_EQ(freed, given);
}

TEST_CASE("JVM: the jvm kind's garbage request reads the frequent traces; the recent ones under "
          "0x02 or when only those exist; never a collection") {
  TheHost();
  struct Case {
    int64_t features;
    bool frequent_present;
    int32_t size;
  };
  // With both functions present, features 0 reads 4000 and kRecentGarbage reads 3000. Without the
  // frequent one, both read 3000. The last row shows that the two heap-request flags do not change
  // the choice.
  const Case cases[] = {
      {0, true, kFrequentSize},
      {HeapzMonitor::kRecentGarbage, true, kRecentSize},
      {0, false, kRecentSize},
      {HeapzMonitor::kRecentGarbage, false, kRecentSize},
      {HeapzMonitor::kNoForcedGc | HeapzMonitor::kPeak, true, kFrequentSize},
  };
  // The pointer is static and outlives this case, so it is saved here and put back after the loop.
  // A null in its place plays a JVM library that lacks the function.
  const HeapzJvmFunctions::GetTracesFn frequent = HeapzJvmFunctions::get_frequent_garbage_traces_;
  const bool frequent_found = frequent != nullptr;
  REQUIRE(frequent_found);
  for (const Case& c : cases) {
    CAPTURE(c.features);
    CAPTURE(c.frequent_present);
    ResetCalls();
    HeapzJvmFunctions::get_frequent_garbage_traces_ = c.frequent_present ? frequent : nullptr;
    const int collections_before = collections.load();
    const int64_t features = c.features;
    const Answer garbage = Ask([features](HeapzMonitor* m, OutputStream* out, JNIEnv* env) {
      return m->DumpInfoGarbage(out, features, env);
    });
    EXPECT_EQ(garbage.status, HeapzMonitor::kWritten);
    EXPECT_EQ(garbage.sizes, (std::vector<int64_t>{c.size}));
    // Counts cannot be negative, so a sum of 0 means neither heap function was called.
    EXPECT_EQ(calls[0].load() + calls[1].load(), 0);
    EXPECT_EQ(collections.load(), collections_before);
    EXPECT_EQ(freed, given);
  }
  HeapzJvmFunctions::get_frequent_garbage_traces_ = frequent;
}

TEST_CASE("JVM: a record of size 0 stays in the jvm kind's profile, with its WARNING") {
  TheHost();
  ResetCalls();
  // Set after ResetCalls, which would empty it. The dump then sees three records, of which exactly
  // one has size 0, hence the single warning expected below.
  extra_sizes = {0, 7};
  testing::LogRecords records({"heapz_monitor.cc"});
  const Answer cached = Ask([](HeapzMonitor* m, OutputStream* out, JNIEnv* env) {
    return m->DumpInfo(HeapzMonitor::kNoForcedGc, out, env);
  });
  EXPECT_EQ(cached.status, HeapzMonitor::kWritten);
  EXPECT_EQ(cached.sizes, (std::vector<int64_t>{kCachedSize, 0, 7}));
  EXPECT_EQ(records.Take(),
            (std::vector<std::string>{
                "W Heap monitoring encountered an unexpected allocation of size 0 in a profile"}));
  extra_sizes.clear();
}

TEST_CASE("JVM: the no-op heap monitor answers 4 to both requests and writes nothing") {
  const Host& host = TheHost();
  // The monitor under test is this local one, so the lambdas below ignore the host's monitor that
  // Ask passes them.
  NoopHeapzMonitor noop(PersistentData::GetData()->jvmti_);
  // The list deduces a single element type, so the plain 0 has to be spelled as int64_t to match
  // the flags.
  for (int64_t features : {int64_t{0}, HeapzMonitor::kPeak, HeapzMonitor::kNoForcedGc}) {
    const Answer live = Ask([&](HeapzMonitor*, OutputStream* out, JNIEnv* env) {
      return noop.DumpInfo(features, out, env);
    });
    const Answer garbage = Ask([&](HeapzMonitor*, OutputStream* out, JNIEnv* env) {
      return noop.DumpInfoGarbage(out, features, env);
    });
    EXPECT_EQ(live.status, HeapzMonitor::kNotWritten);
    EXPECT_EQ(garbage.status, HeapzMonitor::kNotWritten);
    EXPECT_EQ(live.bytes_written + garbage.bytes_written, 0);
  }
  (void)host;
}

TEST_CASE("JVM: the natives start native heap profiling and export what it recorded") {
  TheHost();
  NativeHeapzMonitor* native = PersistentData::GetData()->heapz_monitor()->native_heapz_monitor();
  REQUIRE(native != nullptr);  // native heap profiles are on by default
  // Adapts the native to Ask: it takes the Java stream itself, so the wrapper is unwrapped, and
  // its jint becomes the status.
  auto export_native = [](HeapzMonitor*, OutputStream* out, JNIEnv* env) {
    return Java_com_vornel_monitoring_runtime_AgentBridge_exportNativeHeapzFormatImpl(
        env, nullptr, out->GetJavaOutputStream());
  };
  // This must come before profiling starts, as it checks the answer of a profiler that is not
  // running.
  const Answer before = Ask(export_native);
  EXPECT_EQ(before.status, NativeHeapzMonitor::kNotStarted);

  NativeHeapzJvmFunctions::InterceptMalloc();
  Java_com_vornel_monitoring_runtime_AgentBridge_startNativeHeapProfiling(TheHost().env, nullptr,
                                                                         JNI_FALSE);
  // Joining the thread makes sure all three events are over before the usage is read.
  std::thread([] {
    native_heapz_testing::SampledAllocation(0xc001, 100, 3);
    native_heapz_testing::SampledAllocation(0xc002, 10, 2);
    native_heapz_testing::SampledDeallocation(0xc002);
  }).join();
  const NativeHeapUsage usage = native->CollectUsage();
  EXPECT_EQ(usage.alloc_count, 1);  // the freed context is gone with its sums
  // The first allocation counts as 100 x 3 = 300 bytes. The second would add 10 x 2 = 20, but its
  // deallocation took that away.
  EXPECT_EQ(usage.alloc_bytes, 300.0);
  const Answer started = Ask(export_native);
  EXPECT_EQ(started.status, NativeHeapzMonitor::kWritten);
  EXPECT_EQ(started.sizes, (std::vector<int64_t>{100}));  // the allocation's size, not weighted

  // Stopping brings back the answer from before the start, and leaves no native profiling running
  // after this case.
  native->StopProfiling();
  EXPECT_EQ(Ask(export_native).status, NativeHeapzMonitor::kNotStarted);
}

}  // namespace
}  // namespace vurevured_java_agent
