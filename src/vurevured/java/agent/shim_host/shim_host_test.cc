// A JVM host that defines the JVM library's heap-sampling entry itself, as a scripted double, and
// loads the JVM library into the global scope: the agent then looks its JVM functions up in the
// program's own symbols and finds both the double and the JVM's AsyncGetCallTrace there.
#include <jni.h>

#include <atomic>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/agent_entry.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/persistent_data.h"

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
