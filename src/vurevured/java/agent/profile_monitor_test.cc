// The CPU profiler's profiles, statistics and exported AsyncGetCallTrace in the test JVM, and its
// ticks beside thread dumps, library loading and allocation.
#include "vurevured/java/agent/profile_monitor.h"

#include <dlfcn.h>
#include <jni.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log/check.h"
#include "core/synchronization/notification.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "vurevured/profiles/testing/gunzip.h"
#include "vurevured/profiles/testing/pprof_top.h"
#include "util/iobuffer/iobuffer.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/jvm_profile_proto_builder.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/sigquit_helper.h"
#include "vurevured/java/agent/test_agent_jvm.h"
#include "vurevured/java/agent/test_ticks.h"
#include "vurevured/profiles/builder.h"

namespace vurevured_java_agent {
namespace {

using vurevured::profiles::Profile;

jvmtiEnv* Jvmti() {
  AgentJvmEnv();
  return PersistentData::GetData()->jvmti_;
}
using vurevured::profiles_testing::Gunzip;

std::string Contents(const IOBuffer& buffer) {
  std::string text;
  DataPositionBase position(&buffer);
  for (std::string_view span = position.Peek(); !span.empty(); span = position.Peek()) {
    text.append(span);
    position.Skip(span.size());
  }
  return text;
}

TEST_CASE("JVM: the profile of an empty ring has the CPU types, the period and no sample") {
  JNIEnv* env = AgentJvmEnv();
  ProfileMonitor monitor(Jvmti(), 64);
  REQUIRE(monitor.BuildStorage(200, 1, 1, nullptr));
  std::unique_ptr<Profile> p = monitor.CreateProfileProto(env);
  REQUIRE(p != nullptr);
  EXPECT_EQ(p->period(), 5000000);
  REQUIRE_EQ(p->sample_type_size(), 2);
  auto text = [&](int64_t i) { return p->string_table(static_cast<int>(i)); };
  EXPECT_EQ(text(p->sample_type(0).type()), "samples");
  EXPECT_EQ(text(p->sample_type(0).unit()), "count");
  EXPECT_EQ(text(p->sample_type(1).type()), "cpu");
  EXPECT_EQ(text(p->sample_type(1).unit()), "nanoseconds");
  EXPECT_EQ(p->sample_size(), 0);

  std::set<std::string> keys;
  for (const auto& [key, count] : monitor.GetProfilerErrors()) {
    keys.insert(key);
    EXPECT_EQ(count, 0);
  }
  EXPECT_EQ(keys.size(), 10u);
  EXPECT(keys.count(" Pure native thread, trace unavailable") == 1);
  EXPECT(keys.count(" Thread has no Java frames") == 1);
  EXPECT_EQ(monitor.GetProfilerErrorCounts(), std::vector<int>(16, 0));
}

TEST_CASE("JVM: the caller's traces become a gzip profile with their labels; 64-bit values") {
  JNIEnv* env = AgentJvmEnv();
  ProfileMonitor monitor(Jvmti(), 64);
  REQUIRE(monitor.BuildStorage(200, 1, 1, nullptr));
  const auto pc = reinterpret_cast<uintptr_t>(&Gunzip);
  JVMPI_CallFrame fa[] = {{vornel::javaprofiler::kNativeFrameLineNumber, FakeMethodId(pc + 1)}};
  JVMPI_CallFrame fb[] = {{vornel::javaprofiler::kNativeFrameLineNumber, FakeMethodId(pc + 2)}};
  JVMPI_CallFrame fc[] = {{vornel::javaprofiler::kNativeFrameLineNumber, FakeMethodId(pc + 3)}};
  JVMPI_CallTrace a = {nullptr, 1, fa}, b = {nullptr, 1, fb}, c = {nullptr, 1, fc};
  TraceCountMap counts = {{&a, 1}, {&b, 1}, {&c, 1}};
  TraceLabelMap labels;
  // 430 ticks of 5 ms: 2.15 s, past what 32 bits of nanoseconds hold.
  labels[&a].push_back({{"k"}, {"v"}, 430});
  labels[&b].push_back({{"x", "y"}, {"only"}, 2});
  IOBuffer buffer(64, 16, 0);
  testing::LogRecords records({"profile_monitor.cc"});
  monitor.GetProtoProfile(env, &buffer, &counts, &labels);
  EXPECT_EQ(records.Take(),
            (std::vector<std::string>{"E Keys size (2) not the same as  vals size (1)"}));
  Profile p;
  REQUIRE(p.ParseFromString(Gunzip(Contents(buffer))));
  EXPECT_EQ(p.period(), 5000000);
  // c has no label entry: no sample.
  REQUIRE_EQ(p.sample_size(), 2);
  int labelled = 0;
  for (const auto& s : p.sample()) {
    REQUIRE_EQ(s.value_size(), 2);
    EXPECT_EQ(s.value(1), s.value(0) * 5000000);
    if (s.value(0) == 430) {
      EXPECT_EQ(s.value(1), int64_t{2150000000});
      REQUIRE_EQ(s.label_size(), 1);
      EXPECT_EQ(p.string_table(static_cast<int>(s.label(0).key())), "k");
      EXPECT_EQ(p.string_table(static_cast<int>(s.label(0).str())), "v");
      ++labelled;
    } else {
      EXPECT_EQ(s.value(0), 2);
      EXPECT_EQ(s.label_size(), 0);
    }
  }
  EXPECT_EQ(labelled, 1);
}

TEST_CASE("JVM: ticks without a trace become samples named by their reason") {
  JNIEnv* env = AgentJvmEnv();
  JVMActivity activity;
  activity.enabled_ = false;
  std::vector<int> failures(ProfileMonitor::kNumFailureCodes, 0);
  failures[0] = 1;   // no Java frames
  failures[2] = 4;   // garbage collection
  failures[10] = 2;  // safepoint
  failures[12] = 3;  // walk failed
  failures[13] = 5;  // native unwinding failed, twice over
  failures[14] = 6;
  auto builder = JvmProfileProtoBuilder::ForCpu(env, Jvmti(), 0, 10);
  AddJVMActivitiesToProto(activity, failures, 10, builder.get());
  std::unique_ptr<Profile> p = builder->CreateProto();
  std::map<std::string, int64_t> by_name;
  for (const auto& sample : p->sample()) {
    const auto& location = p->location(static_cast<int>(sample.location_id(0) - 1));
    const auto& function = p->function(static_cast<int>(location.line(0).function_id() - 1));
    by_name[p->string_table(static_cast<int>(function.name()))] += sample.value(0);
    EXPECT_EQ(sample.value(1), sample.value(0) * 10);
  }
  EXPECT_EQ(by_name, (std::map<std::string, int64_t>{
                         {"[Not walkable: no Java frames]", 1},
                         {"[Not walkable: garbage collection]", 4},
                         {"[Not walkable: safepoint, VM operation]", 2},
                         {"[Not walkable: walk failed]", 3},
                         {"[Not walkable: native unwinding failed]", 11}}));
}

// Burns `seconds` of this thread's CPU time outside the JVM.
[[gnu::noinline]] uint64_t BurnNativeCpu(double seconds) {
  const double end = ThreadCpuSeconds() + seconds;
  uint64_t x = 1;
  while (ThreadCpuSeconds() < end) {
    for (int i = 0; i < 10000; ++i) x = x * 2862933555777941757ULL + 3037000493ULL;
    asm volatile("" : "+r"(x));
  }
  return x;
}

int64_t ProcessCpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * int64_t{1000000000} + ts.tv_nsec;
}

int64_t ThreadCpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * int64_t{1000000000} + ts.tv_nsec;
}

TEST_CASE("JVM: a process-wide CPU timer's ticks carry the CPU time they stand for") {
  // The kernel sends one signal for a process CPU timer however many intervals passed since it
  // last looked, so ticks undercount CPU; each stored tick carries the process CPU time since the
  // tick before, and the samples add up to what the process used.
  JNIEnv* env = AgentJvmEnv();
  ProfileMonitor monitor(Jvmti(), 64);
  const int64_t c0 = ProcessCpuNanos();
  REQUIRE(monitor.Initialize(200, 1, nullptr));
  REQUIRE(monitor.weighs_by_cpu());
  const int64_t c1 = ProcessCpuNanos();
  int64_t c2 = 0;
  constexpr int kTicks = 10;
  for (int i = 0; i < kTicks; ++i) {
    // 20 ms of CPU between ticks, four intervals of 5 ms each.
    std::thread([] { BurnNativeCpu(0.02); }).join();
    c2 = ProcessCpuNanos();
    TickOffJvm(&monitor, 1);
  }
  const int64_t c3 = ProcessCpuNanos();
  REQUIRE_EQ(monitor.filled(), static_cast<uint32_t>(kTicks));
  std::unique_ptr<Profile> p = monitor.CreateProfileProto(env);
  int64_t samples = 0;
  int64_t cpu = 0;
  for (const auto& sample : p->sample()) {
    samples += sample.value(0);
    cpu += sample.value(1);
  }
  EXPECT_EQ(samples, kTicks);
  EXPECT_GE(cpu, c2 - c1);
  EXPECT_LE(cpu, c3 - c0);
  EXPECT_GT(cpu, 2 * kTicks * int64_t{5000000});  // far more than one interval a tick

  // One thread's CPU timer, as the kernel delivers it above its own tick rate: the thread's 20 ms
  // between ticks are four intervals. Each tick carries the thread's own CPU time since its tick
  // before, not one interval, nor what another thread used meanwhile.
  ProfilerOptions one_thread{};
  one_thread.timer_type = 1;
  one_thread.thread_id = 1234;  // ticks come only from the thread that ticks below
  ProfileMonitor thread_timer(Jvmti(), 64);
  REQUIRE(thread_timer.Initialize(200, 1, &one_thread));
  REQUIRE(thread_timer.weighs_by_cpu());
  core::Notification ticked;
  core::Notification other_burned;
  int64_t around[4] = {};  // the ticking thread's CPU time before and after its two ticks
  std::thread other([&] {
    ticked.WaitForNotification();
    BurnNativeCpu(0.04);
    other_burned.Notify();
  });
  std::thread([&] {
    around[0] = ThreadCpuNanos();
    TickFrom(8, &thread_timer);
    around[1] = ThreadCpuNanos();
    ticked.Notify();
    BurnNativeCpu(0.02);
    other_burned.WaitForNotification();
    around[2] = ThreadCpuNanos();
    TickFrom(8, &thread_timer);
    around[3] = ThreadCpuNanos();
  }).join();
  other.join();
  REQUIRE_EQ(thread_timer.filled(), 2u);
  EXPECT_LE(thread_timer.slot_cpu_nanos(0), around[1]);  // a new thread: all it used
  EXPECT_GE(thread_timer.slot_cpu_nanos(1), around[2] - around[1]);
  EXPECT_LE(thread_timer.slot_cpu_nanos(1), around[3] - around[0]);

  // Ticks of the wall clock or of a filtered profile keep one interval each: CPU time is not
  // theirs.
  struct Case {
    uint32_t timer_type;
    ProfilerOptions::ClockType clock;
    int32_t thread_id;
    bool filtered;
    bool weighs;
  };
  for (const Case& c : {Case{0, ProfilerOptions::kCpuClock, 0, false, true},
                        Case{1, ProfilerOptions::kCpuClock, 0, false, true},
                        Case{1, ProfilerOptions::kCpuClock, 1234, false, true},
                        Case{1, ProfilerOptions::kWallClock, 1234, false, false},
                        Case{1, ProfilerOptions::kWallClock, 0, false, false},
                        Case{0, ProfilerOptions::kCpuClock, 0, true, false}}) {
    CAPTURE(c.timer_type);
    CAPTURE(c.thread_id);
    ProfilerOptions options{};
    options.timer_type = c.timer_type;
    options.clock_type = c.clock;
    options.thread_id = c.thread_id;
    if (c.filtered) options.sample_filter = [](void*, void*) { return 1; };
    ProfileMonitor other(Jvmti(), 64);
    REQUIRE(other.Initialize(200, 1, &options));
    EXPECT_EQ(other.weighs_by_cpu(), c.weighs);
    if (!c.weighs) {
      std::thread([] { BurnNativeCpu(0.02); }).join();
      TickOffJvm(&other, 2);
      std::unique_ptr<Profile> q = other.CreateProfileProto(env);
      for (const auto& sample : q->sample()) EXPECT_EQ(sample.value(1), sample.value(0) * 5000000);
    }
  }
}

// Ticks of one thread and of another, told apart by their functions in the native traces.
volatile int tick_marker = 0;
[[gnu::noinline]] void TickOften(ProfileMonitor* monitor, int ticks) {
  for (int i = 0; i < ticks; ++i) TickFrom(8, monitor);
  tick_marker = 1;
}
[[gnu::noinline]] void TickSeldom(ProfileMonitor* monitor, int ticks) {
  for (int i = 0; i < ticks; ++i) TickFrom(8, monitor);
  tick_marker = 2;
}

TEST_CASE("JVM: of two threads equally busy, the one ticked more often gets no more CPU time") {
  // The kernel's process timer reaches some busy threads more often than others; each thread's
  // share of the CPU time follows the time it used, not its count of ticks.
  JNIEnv* env = AgentJvmEnv();
  ProfileMonitor monitor(Jvmti(), 64);
  REQUIRE(monitor.Initialize(200, 1, nullptr));
  constexpr int kRounds = 8;
  std::mutex mutex;
  std::condition_variable turned;
  int turn = 0;  // round × 2 + the thread whose turn it is
  int64_t used[2] = {};
  auto run = [&](int me, int ticks, void (*tick)(ProfileMonitor*, int)) {
    for (int round = 0; round < kRounds; ++round) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        turned.wait(lock, [&] { return turn == 2 * round + me; });
      }
      BurnNativeCpu(0.01);
      tick(&monitor, ticks);
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++turn;
      }
      turned.notify_all();
    }
    used[me] = ThreadCpuNanos();
  };
  std::thread often(run, 0, 3, &TickOften);
  std::thread seldom(run, 1, 1, &TickSeldom);
  often.join();
  seldom.join();
  REQUIRE_EQ(monitor.filled(), static_cast<uint32_t>(4 * kRounds));
  std::unique_ptr<Profile> p = monitor.CreateProfileProto(env);
  int64_t cpu[2] = {};
  int64_t ticks[2] = {};
  for (const auto& sample : p->sample()) {
    for (uint64_t id : sample.location_id()) {
      const auto& location = p->location(static_cast<int>(id - 1));
      if (location.line_size() == 0) continue;
      const auto& function = p->function(static_cast<int>(location.line(0).function_id() - 1));
      const std::string& name = p->string_table(static_cast<int>(function.name()));
      const int who = name.find("TickOften") != std::string::npos    ? 0
                      : name.find("TickSeldom") != std::string::npos ? 1
                                                                     : -1;
      if (who < 0) continue;
      cpu[who] += sample.value(1);
      ticks[who] += sample.value(0);
      break;
    }
  }
  EXPECT_EQ(ticks[0], 3 * kRounds);
  EXPECT_EQ(ticks[1], kRounds);
  REQUIRE_GT(cpu[1], 0);
  CAPTURE(used[0]);
  CAPTURE(used[1]);
  const double profiled = static_cast<double>(cpu[0]) / static_cast<double>(cpu[1]);
  const double truth = static_cast<double>(used[0]) / static_cast<double>(used[1]);
  CAPTURE(profiled);
  CAPTURE(truth);
  EXPECT_GT(profiled, truth * 0.75);  // shared by the count of ticks: about 3
  EXPECT_LT(profiled, truth * 1.33);
}

TEST_CASE("A process timer's claims go to the ticks of each stretch by their thread time") {
  constexpr int64_t kMs = 1000000;
  struct Case {
    const char* what;
    std::vector<int64_t> times;  // in ms
    std::vector<int64_t> claims;
    std::vector<int64_t> weights;  // empty: none given
    std::vector<int64_t> spread;
  };
  const Case kCases[] = {
      // Two busy threads: the one reached first at each kernel tick claimed both threads' time.
      {"first reached claims all", {0, 0, 4, 4, 8, 8}, {8, 0, 8, 0, 8, 0}, {}, {4, 4, 4, 4, 4, 4}},
      {"equal weights", {0, 0, 4, 4, 8, 8}, {8, 0, 8, 0, 8, 0}, {4, 4, 4, 4, 4, 4},
       {4, 4, 4, 4, 4, 4}},
      // Three equally busy threads whose ticks the kernel did not share fairly: the one ticked
      // three times in 12 ms claimed 4 ms each time, the others 12 ms at their one tick.
      {"unfair ticks", {0, 4, 8, 8, 8}, {12, 12, 12, 0, 0}, {4, 4, 4, 12, 12},
       {4, 4, 4, 12, 12}},
      {"stretches apart keep their totals", {0, 1, 150, 151}, {10, 0, 6, 2}, {}, {5, 5, 4, 4}},
      {"weighed stretches apart keep their totals", {0, 1, 150, 151}, {10, 0, 6, 2},
       {1, 4, 3, 0}, {4, 6, 6, 2}},
      // Weights past the stretch's claims: claims of an earlier stretch's time.
      {"weights past the claims are scaled down", {0, 1}, {6, 0}, {8, 4}, {4, 2}},
      // The thread ticked once ended after it: its time since, left over, goes to every tick.
      {"what weights leave is shared evenly", {0, 1, 2}, {12, 0, 0}, {3, 3, 0}, {5, 5, 2}},
      // A ring that wrapped holds its oldest ticks after the newest.
      {"any order", {150, 151, 0, 1}, {6, 2, 10, 0}, {}, {4, 4, 5, 5}},
      {"a remainder goes to the earliest", {0, 1, 2}, {10, 0, 0}, {}, {4, 3, 3}},
      {"a weighed remainder goes to the earliest", {2, 0, 1}, {10, 0, 0}, {1, 1, 1}, {3, 4, 3}},
      {"no weight in the stretch: evenly", {0, 1, 150, 151}, {10, 0, 6, 2}, {0, 0, 5, 15},
       {5, 5, 2, 6}},
      {"a stretch opens at its first tick", {0, 99, 100, 199}, {1, 3, 5, 7}, {}, {2, 2, 6, 6}},
      {"one tick", {7}, {9}, {}, {9}},
      {"one tick, weighed", {7}, {9}, {3}, {9}},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.what);
    std::vector<int64_t> times;
    for (int64_t ms : c.times) times.push_back(ms * kMs);
    std::vector<int64_t> cpu = c.claims;
    SpreadCpuOverStretches(times.data(), cpu.data(), c.weights.empty() ? nullptr : c.weights.data(),
                           cpu.size(), 100 * kMs);
    EXPECT(cpu == c.spread);
  }
  // Products past 64 bits: a stretch of 20 CPU-seconds over weights of as much.
  constexpr int64_t kBig = 20000 * kMs;
  std::vector<int64_t> times = {0, 1};
  std::vector<int64_t> cpu = {kBig, 0};
  std::vector<int64_t> weights = {kBig / 2, 3 * (kBig / 2)};
  SpreadCpuOverStretches(times.data(), cpu.data(), weights.data(), 2, 100 * kMs);
  EXPECT(cpu == (std::vector<int64_t>{kBig / 4, 3 * (kBig / 4)}));
  SpreadCpuOverStretches(nullptr, nullptr, nullptr, 0, 100 * kMs);  // an empty ring
}

TEST_CASE("JVM: stored native traces reach a Java stream named by their C++ functions") {
  JNIEnv* env = AgentJvmEnv();
  ProfileMonitor monitor(Jvmti(), 64);
  REQUIRE(monitor.BuildStorage(100, 1, 1, nullptr));
  TickOffJvm(&monitor, 5);
  REQUIRE_EQ(monitor.filled(), 5u);
  jclass klass = env->FindClass("java/io/ByteArrayOutputStream");
  jobject bytes_out = env->NewObject(klass, env->GetMethodID(klass, "<init>", "()V"));
  JavaOutputStream out(env);
  REQUIRE(out.Initialize(bytes_out));
  monitor.StacksAsStream(env, 0, &out);
  auto array = static_cast<jbyteArray>(
      env->CallObjectMethod(bytes_out, env->GetMethodID(klass, "toByteArray", "()[B")));
  std::string serialized(env->GetArrayLength(array), '\0');
  env->GetByteArrayRegion(array, 0, env->GetArrayLength(array),
                          reinterpret_cast<jbyte*>(serialized.data()));
  Profile p;
  REQUIRE(p.ParseFromString(serialized));
  EXPECT_EQ(p.period(), 10000000);
  int64_t samples = 0;
  for (const auto& s : p.sample()) samples += s.value(0);
  EXPECT_EQ(samples, 5);
  bool named = false;
  for (const auto& f : p.function()) {
    named |= p.string_table(static_cast<int>(f.name())).find("TickFrom") != std::string::npos;
  }
  EXPECT(named);
  env->DeleteLocalRef(array);
  env->DeleteLocalRef(bytes_out);
  env->DeleteLocalRef(klass);
}

TEST_CASE("JVM: the profile statistics native reports the agent's profiler counts and errors") {
  JNIEnv* env = AgentJvmEnv();
  ProfileMonitor* monitor = PersistentData::GetData()->profile_monitor_;
  REQUIRE(monitor->Initialize(100, 1, nullptr));
  TickOffJvm(monitor, 3);
  jclass bridge = env->FindClass("com/vornel/monitoring/runtime/AgentBridge");
  REQUIRE(bridge != nullptr);
  jmethodID get = env->GetStaticMethodID(bridge, "getProfileStatisticsImpl",
                                         "()Lcom/vornel/monitoring/runtime/ProfileStatistics;");
  jobject stats = env->CallStaticObjectMethod(bridge, get);
  monitor->DestroyStacks();
  REQUIRE(stats != nullptr);
  jclass klass = env->GetObjectClass(stats);
  EXPECT_EQ(env->GetLongField(stats, env->GetFieldID(klass, "totalTicks", "J")), 3);
  EXPECT_EQ(env->GetLongField(stats, env->GetFieldID(klass, "filledTicks", "J")), 3);
  jobject errors = env->GetObjectField(stats, env->GetFieldID(klass, "errors", "Ljava/util/List;"));
  jclass list = env->FindClass("java/util/List");
  jstring text = static_cast<jstring>(env->CallObjectMethod(
      errors, env->GetMethodID(list, "toString", "()Ljava/lang/String;")));
  const char* chars = env->GetStringUTFChars(text, nullptr);
  const std::string joined = chars;
  env->ReleaseStringUTFChars(text, chars);
  CAPTURE(joined);
  EXPECT_EQ(env->CallIntMethod(errors, env->GetMethodID(list, "size", "()I")), 10);
  EXPECT(joined.find("0  Pure native thread, trace unavailable") != std::string::npos);
  for (jobject ref : {static_cast<jobject>(text), errors, static_cast<jobject>(list),
                      static_cast<jobject>(klass), stats, static_cast<jobject>(bridge)}) {
    env->DeleteLocalRef(ref);
  }
}

jintArray JNICALL Walk(JNIEnv* env, jclass, jint skip) {
  AgentHelperFunctions::SetCurrentJniEnv(env);
  ucontext_t context;
  getcontext(&context);
  JVMPI_CallFrame frames[64];
  JVMPI_CallTrace trace = {nullptr, 0, frames};
  const jint result[2] = {VornelAsyncGetCallTrace(&trace, 64, &context, skip), trace.num_frames};
  jintArray out = env->NewIntArray(2);
  env->SetIntArrayRegion(out, 0, 2, result);
  return out;
}

TEST_CASE("JVM: VornelAsyncGetCallTrace leaves out skipped frames, -11 when none remains") {
  JNIEnv* env = AgentJvmEnv();
  jclass probe = env->FindClass("com/vornel/agenttest/AgctProbe");
  REQUIRE(probe != nullptr);
  JNINativeMethod native = {const_cast<char*>("walk"), const_cast<char*>("(I)[I"),
                            reinterpret_cast<void*>(&Walk)};
  REQUIRE_EQ(env->RegisterNatives(probe, &native, 1), 0);
  jmethodID outer = env->GetStaticMethodID(probe, "outer", "(I)[I");
  auto walk = [&](int skip) {
    auto array = static_cast<jintArray>(env->CallStaticObjectMethod(probe, outer, skip));
    jint r[2] = {99, 99};
    env->GetIntArrayRegion(array, 0, 2, r);
    env->DeleteLocalRef(array);
    return std::pair<int, int>(r[0], r[1]);
  };
  const auto [code, frames] = walk(0);
  EXPECT_EQ(code, 0);
  REQUIRE_GE(frames, 2);  // walk and outer
  struct Case {
    int skip;
    int code, frames;
  } cases[] = {
      {1, 0, frames - 1},
      {frames - 1, 0, 1},
      {frames, -11, 0},
      {frames + 5, -11, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.skip);
    EXPECT_EQ(walk(c.skip), (std::pair<int, int>(c.code, c.frames)));
  }
  env->DeleteLocalRef(probe);
}

// ThreadSanitizer holds an asynchronous signal back until the thread reaches one of its own safe
// points and then hands the handler the context of the signal's arrival: the handler no longer
// runs where the thread was interrupted, so what a sampler records is not the program's profile.
#if !defined(__SANITIZE_THREAD__)

// A sampler as a library of the process would build it on the agent's exported functions, found
// by name: its own SIGPROF callback takes each tick's trace with VornelAsyncGetCallTrace into
// fixed slots; VornelGetProtoProfile turns the traces, labelled by thread kind, into a profile.
namespace sampler {
using Register = ProfileHandlerToken* (*)(ProfileCallback, void*, int);
using Unregister = void (*)(ProfileHandlerToken*);
using Agct = int (*)(JVMPI_CallTrace*, int, void*, int);
using GetProto = void (*)(IOBuffer*, TraceCountMap*, TraceLabelMap*);

constexpr int kSlots = 2000;
constexpr int kDepth = 64;
Agct agct = nullptr;
std::atomic<int> next{0};
JVMPI_CallFrame frames[kSlots][kDepth];
JVMPI_CallTrace traces[kSlots];

void OnTick(int, siginfo_t*, void* ucontext, void*) {
  const int i = next.fetch_add(1);
  if (i >= kSlots) return;
  traces[i] = {nullptr, 0, frames[i]};
  if (agct(&traces[i], kDepth, ucontext, 0) != 0) traces[i].num_frames = 0;
}

template <typename F>
F Find(const char* name) {
  void* f = dlsym(RTLD_DEFAULT, name);
  REQUIRE(f != nullptr);
  return reinterpret_cast<F>(f);
}
}  // namespace sampler

constexpr char kSampler[] =
    "JVM: a library's sampler on the exported functions gets a gzip profile of a hot Java method "
    "and a pure native thread, by label (fresh process)";

// In a process of its own, whose JVM is made inside the test case: the test framework puts back
// the SIGSEGV action it found when each case began, so a JVM made in an earlier case has lost its
// handler, and the compiled hot method's safepoint polls would end the process.
TEST_CASE(kSampler) {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kSampler);
    CAPTURE(r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0));
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  JNIEnv* env = AgentJvmEnv();
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  jclass hot = env->FindClass("com/vornel/agenttest/HotLoop");
  REQUIRE(hot != nullptr);
  jmethodID spin = env->GetStaticMethodID(hot, "spin", "(J)J");
  REQUIRE(spin != nullptr);
  sampler::agct = sampler::Find<sampler::Agct>("VornelAsyncGetCallTrace");
  const auto get_proto = sampler::Find<sampler::GetProto>("VornelGetProtoProfile");
  sampler::next = 0;
  ProfileHandlerToken* token = sampler::Find<sampler::Register>("VornelProfileRegisterCallback")(
      &sampler::OnTick, nullptr, 100);
  REQUIRE(token != nullptr);
  // The Java thread spins in the hot method for 1 s of its CPU time, then the native thread the
  // JVM never sees burns 0.6 s.
  std::thread java([&] {
    JNIEnv* jni = nullptr;
    CHECK(vm->AttachCurrentThread(reinterpret_cast<void**>(&jni), nullptr) == JNI_OK);
    AgentHelperFunctions::SetCurrentJniEnv(jni);
    const double end = ThreadCpuSeconds() + 1;
    for (jlong x = 1; ThreadCpuSeconds() < end;) {
      for (int i = 0; i < 1000; ++i) x = jni->CallStaticLongMethod(hot, spin, x);
    }
    AgentHelperFunctions::SetCurrentJniEnv(nullptr);
    vm->DetachCurrentThread();
  });
  java.join();
  std::thread([] { BurnNativeCpu(0.6); }).join();
  sampler::Find<sampler::Unregister>("VornelProfileUnregisterCallback")(token);

  TraceCountMap counts;
  for (int i = 0; i < std::min(sampler::next.load(), sampler::kSlots); ++i) {
    if (sampler::traces[i].num_frames > 0) ++counts[&sampler::traces[i]];
  }
  TraceLabelMap labels;
  for (const auto& [trace, count] : counts) {
    labels[trace].push_back({{"thread"}, {trace->env_id != nullptr ? "java" : "native"}, count});
  }
  IOBuffer buffer(64, 16, 0);
  get_proto(&buffer, &counts, &labels);
  const std::string bytes = Contents(buffer);
  REQUIRE_GT(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");  // gzip
  const testing::TempDir dir;
  dir.Write("sampled.pb.gz", bytes);
  const std::string path = dir.path() + "/sampled.pb.gz";
  using vurevured::profiles_testing::PprofRow;
  using vurevured::profiles_testing::PprofTop;
  auto row_of = [](const std::vector<PprofRow>& rows, const std::string& part) {
    for (const PprofRow& row : rows) {
      if (row.name.find(part) != std::string::npos) return row;
    }
    return PprofRow{};
  };
  const std::vector<PprofRow> all = PprofTop(path, "-sample_index=samples");
  const std::vector<PprofRow> native =
      PprofTop(path, "-sample_index=samples -tagfocus=thread=native");
  REQUIRE_FALSE(all.empty());
  CAPTURE(all[0].name);
  EXPECT(all[0].name.find("com.vornel.agenttest.HotLoop.spin") != std::string::npos);
  const PprofRow burn = row_of(all, "BurnNativeCpu");
  CAPTURE(burn.name);
  // 0.6 s at 100 Hz is 60 ticks; a heavily loaded machine delivers far fewer (6 of 40 seen), so
  // the check asks only that the thread is there by name, mostly as the innermost frame.
  EXPECT_GE(burn.cum, 5);
  EXPECT_GE(burn.flat, burn.cum / 2);
  // The label separates the threads: the native samples hold the burner and no Java frame.
  EXPECT_EQ(row_of(native, "BurnNativeCpu").cum, burn.cum);
  EXPECT(row_of(native, "HotLoop").name.empty());
  env->DeleteLocalRef(hot);
}

#endif  // !defined(__SANITIZE_THREAD__)

constexpr char kStress[] =
    "JVM: 1000 Hz profiling beside thread dumps, dlopen loops and allocation (fresh process)";

TEST_CASE(kStress) {
  constexpr int kWatchdogSeconds = 120;
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kStress, kWatchdogSeconds);
    CAPTURE(r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0));
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  JNIEnv* env = AgentJvmEnv();
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  ProfileMonitor* monitor = data->profile_monitor_;
  REQUIRE(monitor->Start(1000, 30, nullptr));
  // The test JVM leaves SIGQUIT alone (-Xrs): the helper's signals are counted here instead of
  // printing thread dumps.
  static std::atomic<int> sigquits{0};
  signal(SIGQUIT, [](int) { sigquits.fetch_add(1); });
  SigQuitHelper::Start(1);

  // The mix runs until every part of it has met the others many times over: this many thread
  // dumps, CPU ticks and rounds of each worker. Counts, not a duration: a slow build or a loaded
  // machine takes longer for the same overlap, a fast one less.
  constexpr int kSigquits = 5;
  constexpr uint32_t kTicks = 2000;
  constexpr int kRounds = 2000;
  std::atomic<int> rounds[4] = {};  // the library cycler, two native allocators, the Java one
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop.load()) {
      void* handle = dlopen(VORNEL_CYCLED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
      CHECK(handle != nullptr) << dlerror();
      dlclose(handle);
      rounds[0].fetch_add(1);
    }
  });
  for (int t = 1; t <= 2; ++t) {
    threads.emplace_back([&, t] {
      uint64_t n = t;
      while (!stop.load()) {
        void* blocks[16];
        for (void*& b : blocks) b = malloc(16 + (n++ * 7919) % 4096);
        for (void* b : blocks) free(b);
        rounds[t].fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    JNIEnv* jni = nullptr;
    CHECK(vm->AttachCurrentThread(reinterpret_cast<void**>(&jni), nullptr) == JNI_OK);
    AgentHelperFunctions::SetCurrentJniEnv(jni);
    while (!stop.load()) {
      jbyteArray bytes = jni->NewByteArray(1024);
      jstring text = jni->NewStringUTF("allocated while sampled");
      jni->DeleteLocalRef(bytes);
      jni->DeleteLocalRef(text);
      rounds[3].fetch_add(1);
    }
    AgentHelperFunctions::SetCurrentJniEnv(nullptr);
    vm->DetachCurrentThread();
  });
  const auto met = [&] {
    if (sigquits.load() < kSigquits || monitor->total_ticks() < kTicks) return false;
    for (const std::atomic<int>& r : rounds) {
      if (r.load() < kRounds) return false;
    }
    return true;
  };
  // A part that stops making progress (a lost signal, a deadlock) keeps the loop going until the
  // watchdog ends the process.
  while (!met()) usleep(100000);
  stop = true;
  for (std::thread& t : threads) t.join();
  SigQuitHelper::Stop();
  monitor->Stop();

  EXPECT_GT(monitor->filled(), 0u);
  std::unique_ptr<vurevured::profiles::Profile> p = monitor->CreateProfileProto(env);
  REQUIRE(p != nullptr);
  EXPECT(vurevured::profiles::Builder::CheckValid(*p));
  EXPECT_GT(p->sample_size(), 0);
}

}  // namespace
}  // namespace vurevured_java_agent
