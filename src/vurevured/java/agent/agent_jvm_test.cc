// The agent loaded by a real JVM from this test binary, through "-agentlib:vornel3agentlib".
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/agent_entry.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

// Class.forName(name) from Java; true when it found the class (an exception is cleared).
bool ForName(JNIEnv* env, const char* name) {
  jclass clazz = env->FindClass("java/lang/Class");
  jmethodID for_name =
      env->GetStaticMethodID(clazz, "forName", "(Ljava/lang/String;)Ljava/lang/Class;");
  jstring text = env->NewStringUTF(name);
  jobject found = env->CallStaticObjectMethod(clazz, for_name, text);
  // The outcome is taken before ExceptionClear, which would erase the evidence of a failed lookup.
  // Clearing then keeps the exception of an absent class from staying pending in the caller's next
  // JNI call.
  const bool ok = !env->ExceptionCheck() && found != nullptr;
  env->ExceptionClear();
  env->DeleteLocalRef(text);
  env->DeleteLocalRef(clazz);
  if (found != nullptr) env->DeleteLocalRef(found);
  return ok;
}

TEST_CASE("JVM: the loaded agent announces itself and enables the events its options ask for") {
  // This comes first because VornelAgentEnabled and GetData answer from the state that
  // Agent_OnLoad publishes while the JVM is created.
  JNIEnv* env = AgentJvmEnv();
  EXPECT(VornelAgentEnabled());
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  // The vector comparison pins the order as well as the members.
  EXPECT_EQ(data->enabled_events_, (std::vector<int32_t>{55, 56, 52, 53, 50, 51, 80}));
  EXPECT(ForName(env, "com.vornel.monitoring.runtime.agentdetection.AgentPresent"));
  EXPECT_FALSE(ForName(env, "com.vornel.monitoring.runtime.agentdetection.NotThere"));
  // The stock JVM has no heap-sampling entry: VM start switched heap profiles off.
  EXPECT_EQ(data->heapz_type_.load(), PersistentData::kDisabled);
  EXPECT_FALSE(data->native_heapz_);
  EXPECT_EQ(data->GetHeapzSamplingRate(), 0);
  // The stock JVM library, found by name, has AsyncGetCallTrace and none of the extensions.
  EXPECT(AgentHelperFunctions::GetJvmFunction<void*>("AsyncGetCallTrace") != nullptr);
  // Null here also shows that GetLibJvmHandle opened libjvm.so, as it does when the program itself
  // does not define this symbol.
  EXPECT(AgentHelperFunctions::GetJvmFunction<void*>("VornelStartHeapSampling") == nullptr);
  // Capabilities are bit-fields, which cannot bind to a non-const reference; adding 0 makes a
  // plain int.
  EXPECT_EQ(data->capabilities_.can_tag_objects + 0, 1);
  EXPECT_EQ(data->capabilities_.can_generate_monitor_events + 0, 0);
}

TEST_CASE("JVM: a thread attached after VM start finds its JNIEnv through CurrentJniEnv") {
  JavaVM* vm = nullptr;
  AgentJvmEnv()->GetJavaVM(&vm);
  JNIEnv* attached = nullptr;
  // The non-null start values prove that the thread really wrote its results: a null in
  // after_detach can only come from CurrentJniEnv.
  JNIEnv* seen = reinterpret_cast<JNIEnv*>(1);
  JNIEnv* after_detach = reinterpret_cast<JNIEnv*>(1);
  std::thread thread([&] {
    if (vm->AttachCurrentThread(reinterpret_cast<void**>(&attached), nullptr) != JNI_OK) return;
    // The slot belongs to the calling thread, so both reads happen inside it. The test never
    // stores an environment itself: attaching must fill the slot and detaching must empty it.
    seen = AgentHelperFunctions::CurrentJniEnv();
    vm->DetachCurrentThread();
    after_detach = AgentHelperFunctions::CurrentJniEnv();
  });
  thread.join();
  REQUIRE(attached != nullptr);
  EXPECT_EQ(seen, attached);
  EXPECT(after_detach == nullptr);
}

TEST_CASE("JVM: with perf_map the compiled-method events follow the seven (fresh process)") {
  // A process can publish the agent's state only once, and these options must be given when its
  // JVM is created. The parent therefore reruns this case by name, so the string below must match
  // the title exactly.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "JVM: with perf_map the compiled-method events follow the seven (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  testing::TestJvmSettings settings;
  settings.options = {"-agentlib:vornel3agentlib=-contentionz,-codez,+perf_map"};
  testing::TestJvm(settings);
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  // Under default options 68 waits for the first profile; with perf_map it is already enabled
  // here.
  EXPECT_EQ(data->enabled_events_, (std::vector<int32_t>{55, 56, 52, 53, 50, 51, 80, 69, 68}));
  EXPECT_EQ(data->capabilities_.can_generate_compiled_method_load_events + 0, 1);
  // Loading opened the process's perf map; the test leaves none behind.
  const std::string map = "/tmp/perf-" + std::to_string(getpid()) + ".map";
  EXPECT_EQ(access(map.c_str(), F_OK), 0);
  unlink(map.c_str());
}

}  // namespace
}  // namespace vurevured_java_agent
