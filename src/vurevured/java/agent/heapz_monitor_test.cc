// Heap profiles of the tlab kind in a live JVM, read back by the reference reader (go tool pprof).
#include "vurevured/java/agent/heapz_monitor.h"

#include <jni.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "javaprofiler/heap_monitor.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/pprof_raw_test_util.h"
#include "zuraradi/java/launcher/e2e_test_util.h"

// The instrumentation functions the tlab test registers through the natives, found in this
// program: they count the byte-array samples they are called for.
std::atomic<int> sampled_byte_arrays{0};
std::atomic<int> dead_byte_arrays{0};

extern "C" __attribute__((visibility("default"), used)) void VornelTestHeapSampled(
    jlong, jbyte* name, jint length, jint, jlong) {
  if (std::string(reinterpret_cast<const char*>(name), length) == "[B") ++sampled_byte_arrays;
}
extern "C" __attribute__((visibility("default"), used)) void VornelTestHeapDead(
    jlong, jbyte* name, jint length, jint, jlong) {
  if (std::string(reinterpret_cast<const char*>(name), length) == "[B") ++dead_byte_arrays;
}

namespace vurevured_java_agent {
namespace {

using pprof_raw::RawProfile;
using pprof_raw::SpaceOf;


// Registers `function` of this program through the tlab instrumentation native `native`.
void Register(JNIEnv* env, const char* native, const char* function) {
  jclass inspector =
      env->FindClass("com/vornel/monitoring/runtime/allocation/AllocationInspector");
  REQUIRE(inspector != nullptr);
  jstring program = env->NewStringUTF("main\xC0\x80" "executable");
  jstring name = env->NewStringUTF(function);
  env->CallStaticVoidMethod(
      inspector, env->GetStaticMethodID(inspector, native, "(Ljava/lang/String;Ljava/lang/String;)V"),
      program, name);
  REQUIRE_FALSE(env->ExceptionCheck());
  env->DeleteLocalRef(name);
  env->DeleteLocalRef(program);
  env->DeleteLocalRef(inspector);
}

constexpr char kKeep[] = "com.vornel.agenttest.Retainer.keep";
constexpr int64_t kKeptBytes = 64 << 20;

// The bytes a dump native wrote, with its status.
struct Dump {
  jint status;
  std::string bytes;
};

Dump Export(JNIEnv* env, const char* native, jlong features) {
  jclass bridge = env->FindClass("com/vornel/monitoring/runtime/AgentBridge");
  REQUIRE(bridge != nullptr);
  jclass buffer_class = env->FindClass("java/io/ByteArrayOutputStream");
  jobject buffer = env->NewObject(buffer_class, env->GetMethodID(buffer_class, "<init>", "()V"));
  Dump dump;
  dump.status = env->CallStaticIntMethod(
      bridge, env->GetStaticMethodID(bridge, native, "(JLjava/lang/Object;)I"), features, buffer);
  REQUIRE_FALSE(env->ExceptionCheck());
  auto bytes = static_cast<jbyteArray>(
      env->CallObjectMethod(buffer, env->GetMethodID(buffer_class, "toByteArray", "()[B")));
  dump.bytes.resize(static_cast<size_t>(env->GetArrayLength(bytes)));
  env->GetByteArrayRegion(bytes, 0, env->GetArrayLength(bytes),
                          reinterpret_cast<jbyte*>(dump.bytes.data()));
  env->DeleteLocalRef(bytes);
  env->DeleteLocalRef(buffer);
  env->DeleteLocalRef(buffer_class);
  env->DeleteLocalRef(bridge);
  return dump;
}

void CallRetainer(JNIEnv* env, const char* method, const char* signature, int arg = 0) {
  jclass retainer = env->FindClass("com/vornel/agenttest/Retainer");
  REQUIRE(retainer != nullptr);
  jmethodID id = env->GetStaticMethodID(retainer, method, signature);
  REQUIRE(id != nullptr);
  if (signature[1] == 'I') {
    env->CallStaticVoidMethod(retainer, id, arg);
  } else {
    env->CallStaticVoidMethod(retainer, id);
  }
  REQUIRE_FALSE(env->ExceptionCheck());
  env->DeleteLocalRef(retainer);
}

constexpr char kTlab[] =
    "JVM: with heapz:tlab and sampling:65536 the live, garbage and peak profiles give "
    "Retainer.keep its 64 MiB, as go tool pprof reads them (fresh process)";

TEST_CASE(kTlab) {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kTlab);
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  testing::TestJvmSettings settings;
  settings.class_path = VORNEL_AGENT_TEST_CLASSES;
  settings.options = {"-Xmx512m",
                      "-agentlib:vornel3agentlib=-contentionz,-codez,heapz:tlab,sampling:65536"};
  testing::TestJvm(settings);
  JNIEnv* env = testing::TestJvmEnv();
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  REQUIRE_EQ(data->heapz_type_.load(), PersistentData::kTlab);
  REQUIRE(vornel::javaprofiler::HeapMonitor::Enabled());
  Register(env, "addSamplingNativeInstrumentation0", "VornelTestHeapSampled");
  Register(env, "addGarbageCollectionInstrumentationForTLAB0", "VornelTestHeapDead");

  // Kept: the live profile after a forced collection gives the method its 64 MiB.
  CallRetainer(env, "keep", "(I)V", 64);
  const Dump live = Export(env, "exportHeapzWithFeatures", 0);
  EXPECT_EQ(live.status, 0);
  const std::string live_raw = RawProfile(live.bytes);
  CAPTURE(live_raw);
  const int64_t live_space = SpaceOf(live_raw, kKeep);
  EXPECT_GE(live_space, kKeptBytes * 85 / 100);
  EXPECT_LE(live_space, kKeptBytes * 115 / 100);
  // A 64 KiB array is sampled with probability 1 - e^-1 at this interval: some 650 of the 1024,
  // each reported to the registered function.
  EXPECT_GE(sampled_byte_arrays.load(), 550);

  // Dropped: gone from the live profile; the garbage ring (200 samples) is mostly the arrays;
  // the peak keeps the larger set, whatever bit 0x10 says.
  CallRetainer(env, "drop", "()V");
  const Dump garbage = Export(env, "exportGarbageHeapzWithFeatures", 0);
  EXPECT_EQ(garbage.status, 0);
  const std::string garbage_raw = RawProfile(garbage.bytes);
  CAPTURE(garbage_raw);
  constexpr int64_t kChunkBytes = 64 << 10;
  EXPECT_GE(SpaceOf(garbage_raw, kKeep), 150 * kChunkBytes);
  EXPECT_GE(dead_byte_arrays.load(), 550);
  const std::string after_raw = RawProfile(Export(env, "exportHeapzWithFeatures", 0).bytes);
  CAPTURE(after_raw);
  EXPECT_EQ(SpaceOf(after_raw, kKeep), 0);
  for (jlong features : {0x20, 0x30}) {
    CAPTURE(features);
    const Dump peak = Export(env, "exportHeapzWithFeatures", features);
    EXPECT_EQ(peak.status, 0);
    const int64_t peak_space = SpaceOf(RawProfile(peak.bytes), kKeep);
    EXPECT_GE(peak_space, kKeptBytes * 85 / 100);
    EXPECT_LE(peak_space, kKeptBytes * 115 / 100);
  }
}

// The one file of `dir` whose name starts with `prefix`, or "".
std::string FileStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  REQUIRE(d != nullptr);
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  REQUIRE_LE(found.size(), 1u);
  return found.empty() ? "" : found[0];
}

// Runs the heap program keeping `arrays` arrays with `options` before "run" (and `environment`
// before the command), and answers the live profile's estimate of what HeapEstimate.keep keeps.
int64_t LiveEstimate(const std::string& environment, const std::string& options, int arrays) {
  using zuraradi_java_launcher::e2e::ReadFile;
  const zuraradi_java_launcher::e2e::ScratchDir dir;
  const zuraradi_java_launcher::e2e::Run result = zuraradi_java_launcher::e2e::RunCommand(
      environment + " '" + std::string(VORNEL_HEAP_E2E_DIR) + "/heap_estimate' --uid= " +
      options + ",dump_heapz_on_exit:live,file_location:" + dir.path() + " run " +
      std::to_string(arrays));
  CAPTURE(result.output);
  REQUIRE_EQ(result.status, 0);
  const std::string live = FileStartingWith(dir.path(), "heapz-live-");
  REQUIRE_FALSE(live.empty());
  const std::string raw = RawProfile(ReadFile(live));
  CAPTURE(raw);
  return SpaceOf(raw, "com.vornel.agenttest.HeapEstimate.keep");
}

TEST_CASE("packed program: the on-exit live heap profile estimates the retained bytes within "
          "20% at 64 KiB, 512 KiB and 2 MiB sampling") {
  // 100,000 arrays of 1 KiB and a 16-byte header, retained until exit. A sampled profile's
  // error shrinks with the number of samples behind it: the coarser rates add runs, so that each
  // estimate rests on some 300 samples or more (a standard error of about 6%).
  constexpr int kArrays = 100000;
  constexpr int64_t kRetainedBytes = int64_t{kArrays} * (1024 + 16);
  struct Rate {
    int interval_bytes;
    int runs;
  };
#if defined(__SANITIZE_ADDRESS__)
  // The JVM seeds each thread's sampler from the thread's address, and the sanitizer's allocator
  // hands out the same addresses on every run: repeated runs are one draw, not several. Only the
  // fine rate has samples enough (about 1,600) for one draw to sit within the bound.
  const std::vector<Rate> rates = {{64 << 10, 1}};
#else
  const std::vector<Rate> rates = {{64 << 10, 1}, {512 << 10, 2}, {2 << 20, 6}};
#endif
  for (const Rate& rate : rates) {
    CAPTURE(rate.interval_bytes);
    int64_t estimated = 0;
    for (int run = 0; run < rate.runs; ++run) {
      // A small heap collects while the arrays are made: samples taken around collections are
      // the ones a stack walk may fail on, and must be kept all the same.
      estimated += LiveEstimate("JAVA_TOOL_OPTIONS=-Xmx192m",
                                "--java_agent_launcher_flags=heapz:tlab,sampling:" +
                                    std::to_string(rate.interval_bytes),
                                kArrays);
    }
    estimated /= rate.runs;
    CAPTURE(estimated);
    EXPECT_GE(estimated, kRetainedBytes * 80 / 100);
    EXPECT_LE(estimated, kRetainedBytes * 120 / 100);
  }
}

TEST_CASE("packed program: under -Xms4g the live heap profile holds what main keeps from its "
          "first allocation buffer") {
  // The parallel collector gives the main thread a first buffer of about 20 MiB under a 4 GiB
  // heap, taken before VM init. Main keeps 8.1 MiB at once, all inside that buffer: they were
  // missing from the profile (under 1 MiB of them was shown) while the buffer went unsampled.
  // At 4 KiB sampling some 2,000 samples stand behind each estimate, yet one run in ten or so
  // under a loaded machine still reads about 78% (the rest 89-103%): the median of three runs is
  // checked, which the missing buffer (under 12%) could not pass.
  constexpr int kArrays = 8000;
  constexpr int64_t kRetainedBytes = int64_t{kArrays} * (1024 + 16);
  std::vector<int64_t> estimates;
  for (int run = 0; run < 3; ++run) {
    estimates.push_back(LiveEstimate(
        "", "-XX:+UseParallelGC -Xms4g -Xmx4g --java_agent_launcher_flags=heapz:tlab,sampling:4096",
        kArrays));
  }
  std::sort(estimates.begin(), estimates.end());
  CAPTURE(estimates);
  const int64_t estimated = estimates[1];
  EXPECT_GE(estimated, kRetainedBytes * 80 / 100);
  EXPECT_LE(estimated, kRetainedBytes * 120 / 100);
}

TEST_CASE("packed program: the live heap profile holds main's first allocations at a fine "
          "interval") {
  // Each thread draws its next sample point at the interval in force when it last drew one: with
  // the interval set only at VM init, main's first point lay at the JVM's default mean (512 KiB)
  // past its start, and of 500 KiB that main keeps at once a 16-byte sampling showed anywhere
  // from none to all of it. Every array is sampled at 16 bytes, so each run's estimate is exact
  // but for the arrays the JVM itself allocates between them.
  constexpr int kArrays = 500;
  constexpr int64_t kRetainedBytes = int64_t{kArrays} * (1024 + 16);
  for (int run = 0; run < 3; ++run) {
    CAPTURE(run);
    const int64_t estimated =
        LiveEstimate("", "--java_agent_launcher_flags=heapz:tlab,sampling:16", kArrays);
    EXPECT_GE(estimated, kRetainedBytes * 95 / 100);
    EXPECT_LE(estimated, kRetainedBytes * 105 / 100);
  }
}

TEST_CASE("packed program: heapz:tlab with dump_heapz_on_exit:all writes the three heap dumps") {
  using zuraradi_java_launcher::e2e::ReadFile;
  using zuraradi_java_launcher::e2e::ScratchDir;
  const ScratchDir dir;
  // The program keeps 64 MiB, drops them, and keeps 16 MiB until it exits.
  const zuraradi_java_launcher::e2e::Run run = zuraradi_java_launcher::e2e::RunCommand(
      "'" + std::string(VORNEL_HEAP_E2E_DIR) + "/retainer' --uid= --java_agent_launcher_flags="
      "heapz:tlab,sampling:65536,dump_heapz_on_exit:all,file_location:" + dir.path() + " run");
  CAPTURE(run.output);
  REQUIRE_EQ(run.status, 0);
  const std::string live = FileStartingWith(dir.path(), "heapz-live-");
  const std::string garbage = FileStartingWith(dir.path(), "heapz-garbage-");
  const std::string native = FileStartingWith(dir.path(), "heapz-native-");
  REQUIRE_FALSE(live.empty());
  REQUIRE_FALSE(garbage.empty());
  REQUIRE_FALSE(native.empty());
  const std::string live_raw = RawProfile(ReadFile(live));
  CAPTURE(live_raw);
  const int64_t live_space = SpaceOf(live_raw, kKeep);
  EXPECT_GE(live_space, (kKeptBytes / 4) * 85 / 100);
  EXPECT_LE(live_space, (kKeptBytes / 4) * 115 / 100);
  const std::string garbage_raw = RawProfile(ReadFile(garbage));
  CAPTURE(garbage_raw);
  EXPECT_GT(SpaceOf(garbage_raw, kKeep), 0);
  // The on-exit native dump started native heap profiles at VM start: the file holds a profile
  // the reader opens (never an empty file).
  const std::string native_bytes = ReadFile(native);
  EXPECT_FALSE(native_bytes.empty());
  const std::string native_raw = RawProfile(native_bytes);
  CAPTURE(native_raw);
  EXPECT(native_raw.find("PeriodType: inuse_space bytes") != std::string::npos);
}

TEST_CASE("packed program: the on-exit heap dumps end under the collectors that stop before VM death") {
  using zuraradi_java_launcher::e2e::ScratchDir;
  // ZGC and Shenandoah collect on threads of their own, which the JVM stops before VM death: a
  // collection forced for the dumps then waited for ever, and the program never ended.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // ZGC's heap needs address ranges that the sanitizer's shadow memory holds.
  const std::vector<std::string> collectors = {"-XX:+UseShenandoahGC"};
#else
  const std::vector<std::string> collectors = {"-XX:+UseZGC", "-XX:+UseShenandoahGC"};
#endif
  for (const std::string& collector : collectors) {
    CAPTURE(collector);
    const ScratchDir dir;
    const zuraradi_java_launcher::e2e::Run run = zuraradi_java_launcher::e2e::RunCommand(
        "timeout -s KILL 60 '" + std::string(VORNEL_HEAP_E2E_DIR) + "/retainer' --uid= " +
        collector + " --java_agent_launcher_flags=heapz:tlab,sampling:65536,"
        "dump_heapz_on_exit:all,file_location:" + dir.path() + " run");
    CAPTURE(run.output);
    REQUIRE_EQ(run.status, 0);
    for (const std::string dump : {"heapz-live-", "heapz-garbage-", "heapz-native-"}) {
      CAPTURE(dump);
      const std::string path = FileStartingWith(dir.path(), dump);
      REQUIRE_FALSE(path.empty());
      // The live dump still shows the kept arrays (never collected), the last made too.
      if (dump == "heapz-live-") {
        EXPECT_GE(SpaceOf(RawProfile(zuraradi_java_launcher::e2e::ReadFile(path)), kKeep),
                  (kKeptBytes / 4) * 85 / 100);
      }
    }
  }
}

}  // namespace
}  // namespace vurevured_java_agent
