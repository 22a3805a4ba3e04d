// Heap profiles switched off, as VM death does, while natives on other threads read the options:
// the switch-off races with nothing (the ThreadSanitizer build runs this file), and the natives
// answer as off from then on.
#include <jni.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "testing/child_process.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"

extern "C" JNIEXPORT void JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_startNativeHeapProfiling(
    JNIEnv*, jclass, jboolean keep_freed_contexts);

namespace vurevured_java_agent {
namespace {

constexpr jint kDumpWritten = 0;
constexpr jint kFeatureOff = 1;  // a native's answer for a feature that is off

// exportNativeHeapzFormatImpl's answer, the profile written into a byte array stream.
jint ExportNativeHeapz(JNIEnv* env) {
  jclass bridge = env->FindClass("com/vornel/monitoring/runtime/AgentBridge");
  jclass stream_class = env->FindClass("java/io/ByteArrayOutputStream");
  REQUIRE(bridge != nullptr);
  REQUIRE(stream_class != nullptr);
  jobject stream = env->NewObject(stream_class, env->GetMethodID(stream_class, "<init>", "()V"));
  REQUIRE(stream != nullptr);
  const jmethodID export_native =
      env->GetStaticMethodID(bridge, "exportNativeHeapzFormatImpl", "(Ljava/lang/Object;)I");
  const jint answer = env->CallStaticIntMethod(bridge, export_native, stream);
  REQUIRE_FALSE(env->ExceptionCheck());
  env->DeleteLocalRef(stream);
  env->DeleteLocalRef(stream_class);
  env->DeleteLocalRef(bridge);
  return answer;
}

FRESH_PROCESS_TEST_CASE(SwitchOffDuringNatives,
                        "JVM: heap profiles switched off while natives read the options on "
                        "other threads") {
  // The JDK's allocation sampler keeps heap profiles, native ones with them, on at VM start.
  testing::TestJvmSettings settings;
  settings.class_path = VORNEL_AGENT_TEST_CLASSES;
  settings.options = {"-agentlib:vornel3agentlib=-contentionz,-codez,heapz:tlab"};
  testing::TestJvm(settings);
  JNIEnv* env = testing::TestJvmEnv();
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  REQUIRE(data->native_heapz_);

  // The readers' progress and the end are told with relaxed operations, which order nothing
  // between the threads: whatever orders the readers' reads and the switch-off is the agent's.
  std::atomic<int64_t> calls{0};
  std::atomic<bool> stop{false};
  std::thread readers[2];
  for (std::thread& reader : readers) {
    reader = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        Java_com_vornel_monitoring_runtime_AgentBridge_startNativeHeapProfiling(nullptr, nullptr,
                                                                                JNI_FALSE);
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (calls.load(std::memory_order_relaxed) < 10000) std::this_thread::yield();
  // The readers started native heap profiles: an export writes one.
  EXPECT_EQ(ExportNativeHeapz(env), kDumpWritten);
  data->SwitchOffHeapProfiles();
  const int64_t at_switch = calls.load(std::memory_order_relaxed);
  while (calls.load(std::memory_order_relaxed) < at_switch + 10000) std::this_thread::yield();
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(data->heapz_type_.load(), PersistentData::kDisabled);
  EXPECT_FALSE(data->native_heapz_);
  EXPECT_EQ(ExportNativeHeapz(env), kFeatureOff);
}

}  // namespace
}  // namespace vurevured_java_agent
