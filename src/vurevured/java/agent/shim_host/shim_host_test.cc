// A JVM host that defines the JVM library's heap-sampling entry itself, as a scripted double, and
// loads the JVM library into the global scope: the agent then looks its JVM functions up in the
// program's own symbols and finds both the double and the JVM's AsyncGetCallTrace there.
#include <jni.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/synchronization/notification.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/agent_entry.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/heapz_monitor.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/profile_monitor.h"
#include "vurevured/java/agent/test_ticks.h"

namespace {

std::atomic<bool> start_answer{true};
std::atomic<int> start_calls{0};
std::atomic<int> start_rate{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) bool VornelStartHeapSampling(int rate) {
  start_calls.fetch_add(1);
  start_rate.store(rate);
  return start_answer.load();
}

// The JVM activities: a table of three (a name listed twice), the collector at index 2, and the
// activity the current thread answers, set by the test.
namespace {
const char* activity_names[] = {"VM Thread", "Compiler", "GC", "Compiler"};
std::atomic<int> current_activity{-1};
}  // namespace

extern "C" __attribute__((visibility("default"))) const char** VornelGetVMActivityTypeTable(
    int* size) {
  *size = 4;
  return activity_names;
}
extern "C" __attribute__((visibility("default"))) int64_t VornelGetGCActivityTypeIndex() {
  return 2;
}
extern "C" __attribute__((visibility("default"))) int VornelGetVMActivityTypeForCurrentThread() {
  return current_activity.load();
}

namespace vurevured_java_agent {
namespace {

void CreateJvm() {
  testing::TestJvmSettings settings;
  settings.options = {"-agentlib:vornel3agentlib=sampling:4096"};
  settings.global_scope = true;
  testing::TestJvm(settings);
}

TEST_CASE("JVM: the program's own symbols serve as the JVM library") {
  CreateJvm();
  const bool same_function =
      AgentHelperFunctions::GetJvmFunction<StartHeapSamplingFn>("VornelStartHeapSampling") ==
      &VornelStartHeapSampling;
  EXPECT(same_function);
  EXPECT(AgentHelperFunctions::GetJvmFunction<void*>("AsyncGetCallTrace") != nullptr);
  EXPECT(AgentHelperFunctions::GetJvmFunction<void*>("VornelNoSuchFunction") == nullptr);
  // VM start began heap sampling once, at the configured rate, and kept heap profiles on.
  EXPECT_EQ(start_calls.load(), 1);
  EXPECT_EQ(start_rate.load(), 4096);
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  EXPECT_EQ(data->heapz_type_.load(), PersistentData::kJvm);
  EXPECT_EQ(data->GetHeapzSamplingRate(), 4096);
}

TEST_CASE("JVM: ticks of JVM threads count per activity; the profile has one sample per name") {
  CreateJvm();
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  ProfileMonitor* monitor = data->profile_monitor_;
  REQUIRE(monitor->activity().available_);
  REQUIRE(monitor->Initialize(100, 1, nullptr));
  REQUIRE(monitor->activity().enabled_);
  // Off the JVM, each tick asks for the thread's activity; one outside the table stores a trace.
  for (int activity : {1, 1, 2, 3, 4, -1}) {
    current_activity = activity;
    std::thread([&] { monitor->ProfilingHandler(nullptr); }).join();
  }
  current_activity = -1;
  EXPECT_EQ(monitor->activity().counters_[1].load(), 2);
  EXPECT_EQ(monitor->activity().counters_[2].load(), 1);
  EXPECT_EQ(monitor->activity().counters_[3].load(), 1);
  EXPECT_EQ(monitor->total_ticks(), 6u);
  EXPECT_EQ(monitor->filled() + monitor->failures(-12), 2u);

  // Per name the last entry's count (both "Compiler" entries: the second one's), 0 included.
  std::unique_ptr<vurevured::profiles::Profile> p =
      monitor->CreateProfileProto(testing::TestJvmEnv());
  std::map<std::string, int64_t> by_name;
  for (const auto& s : p->sample()) {
    const auto& location = p->location(static_cast<int>(s.location_id(0) - 1));
    const auto& function = p->function(static_cast<int>(location.line(0).function_id() - 1));
    by_name[p->string_table(static_cast<int>(function.name()))] = s.value(0);
  }
  const std::map<std::string, int64_t> activities = {
      {"VM Thread", 0}, {"Compiler", 1}, {"GC", 1}};
  for (const auto& [name, count] : activities) {
    CAPTURE(name);
    REQUIRE(by_name.count(name) == 1);
    EXPECT_EQ(by_name[name], count);
  }

  // The start-up profile's options switch counting off: the tick stores its trace instead.
  ProfilerOptions no_activity = {};
  no_activity.disable_jvm_activity = true;
  REQUIRE(monitor->Initialize(100, 1, &no_activity));
  EXPECT_FALSE(monitor->activity().enabled_);
  current_activity = 1;
  std::thread([&] { monitor->ProfilingHandler(nullptr); }).join();
  current_activity = -1;
  EXPECT_EQ(monitor->activity().counters_[1].load(), 0);  // re-initialising cleared it
  EXPECT_EQ(monitor->filled() + monitor->failures(-12), 1u);
  monitor->DestroyStacks();
}

// The CPU value of the profile's samples whose leaf function is named `name`, and of the others.
std::pair<int64_t, int64_t> CpuOfNameAndRest(const vurevured::profiles::Profile& p,
                                             const std::string& name) {
  std::pair<int64_t, int64_t> cpu;
  for (const auto& s : p.sample()) {
    const auto& location = p.location(static_cast<int>(s.location_id(0) - 1));
    const auto& function = p.function(static_cast<int>(location.line(0).function_id() - 1));
    (p.string_table(static_cast<int>(function.name())) == name ? cpu.first : cpu.second) +=
        s.value(1);
  }
  return cpu;
}

// Burns `seconds` of the calling thread's CPU time.
void BurnCpu(double seconds) {
  const double end = ThreadCpuSeconds() + seconds;
  uint64_t x = 1;
  while (ThreadCpuSeconds() < end) {
    for (int i = 0; i < 10000; ++i) x = x * 2862933555777941757ULL + 3037000493ULL;
    asm volatile("" : "+r"(x));
  }
}

TEST_CASE("JVM: ticks without a trace share the CPU time of their stretch with traced ticks") {
  // The kernel's ticks of a process timer come at once on every busy processor, and the thread
  // reached first claims what all of them used. Whether that tick stores a trace or counts a JVM
  // activity must not decide which of them gets the time.
  CreateJvm();
  ProfileMonitor* monitor = PersistentData::GetData()->profile_monitor_;
  REQUIRE(monitor->Initialize(100, 1, nullptr));
  REQUIRE(monitor->weighs_by_cpu());
  REQUIRE(monitor->activity().enabled_);
  struct Case {
    const char* what;
    bool activity_first;
  };
  for (const Case& c : {Case{"the activity's tick claims all", true},
                        Case{"the traced tick claims all", false}}) {
    CAPTURE(c.what);
    // Ticks further apart than a stretch do not share it; a loaded machine may delay the second
    // that long, and then the case runs again.
    for (int attempt = 0;; ++attempt) {
      REQUIRE(monitor->Initialize(100, 1, nullptr));
      // Two threads 30 ms busy each; the second to tick finds the first's tick claimed both. Each
      // notes its own CPU time and the clock as it ticks.
      core::Notification first_burned;
      core::Notification first_ticked;
      double other_cpu = 0, second_cpu = 0;
      std::chrono::steady_clock::time_point other_at, second_at;
      std::thread other([&] {
        BurnCpu(0.03);
        first_burned.Notify();
        first_ticked.WaitForNotification();
        current_activity = c.activity_first ? -1 : 0;
        other_cpu = ThreadCpuSeconds();
        other_at = std::chrono::steady_clock::now();
        monitor->ProfilingHandler(nullptr);
        current_activity = -1;
      });
      std::thread([&] {
        first_burned.WaitForNotification();
        BurnCpu(0.03);
        current_activity = c.activity_first ? 0 : -1;  // "VM Thread", or a stored trace
        second_cpu = ThreadCpuSeconds();
        second_at = std::chrono::steady_clock::now();
        monitor->ProfilingHandler(nullptr);
        current_activity = -1;
        first_ticked.Notify();
      }).join();
      other.join();
      // The other tick stored its native trace (or, failing that, counted a failed walk).
      REQUIRE_EQ(monitor->filled() + monitor->failures(-12), 1u);
      REQUIRE_EQ(monitor->activity().counters_[0].load(), 1);
      const auto gap = other_at - second_at;
      if (gap >= std::chrono::milliseconds(50) && attempt < 10) continue;
      CAPTURE(std::chrono::duration_cast<std::chrono::microseconds>(gap).count());
      std::unique_ptr<vurevured::profiles::Profile> p =
          monitor->CreateProfileProto(testing::TestJvmEnv());
      const auto [vm_thread, traced] = CpuOfNameAndRest(*p, "VM Thread");
      EXPECT_GE(vm_thread + traced, int64_t{60000000});
      // Each thread's time is its own, to within what its tick costs.
      const double vm_cpu = c.activity_first ? second_cpu : other_cpu;
      const double traced_cpu = c.activity_first ? other_cpu : second_cpu;
      CAPTURE(vm_cpu);
      CAPTURE(traced_cpu);
      const int64_t own = static_cast<int64_t>((vm_cpu - traced_cpu) * 1e9);
      EXPECT_LE(vm_thread - traced - own, int64_t{3000000});
      EXPECT_LE(traced - vm_thread + own, int64_t{3000000});
      break;
    }
  }
  monitor->DestroyStacks();
}

constexpr char kRefused[] = "JVM: a refused heap-sampling start switches heap profiles off "
                            "(fresh process)";

TEST_CASE(kRefused) {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kRefused);
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  start_answer = false;
  testing::LogRecords records({"jvmti_callbacks.cc"});
  CreateJvm();
  EXPECT_EQ(start_calls.load(), 1);
  EXPECT_EQ(records.Take(), (std::vector<std::string>{
                                "W Heap sampling disabled: no VornelStartHeapSampling entry"}));
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  EXPECT_EQ(data->heapz_type_.load(), PersistentData::kDisabled);
  EXPECT_FALSE(data->native_heapz_);
  EXPECT_EQ(data->GetHeapzSamplingRate(), 0);
}

}  // namespace
}  // namespace vurevured_java_agent
