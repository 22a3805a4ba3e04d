// The agent's code events against a real JVM: the adapters the JVM makes after start-up are not
// reported to the agent until a profile is built, and are named from then on.
#include <jni.h>
#include <jvmti.h>

#include <mutex>
#include <string>
#include <vector>

#include "javaprofiler/generated_code.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "vurevured/java/agent/jvm_profile_proto_builder.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

using vornel::javaprofiler::GeneratedCode;

struct NamedCode {
  std::string name;
  const void* address;
};

// The JVM's service thread also reports new code to the test's environment while its event is
// on.
std::mutex code_mutex;
std::vector<NamedCode> code;

void JNICALL RecordCode(jvmtiEnv*, const char* name, const void* address, jint) {
  const std::lock_guard<std::mutex> lock(code_mutex);
  code.push_back({name, address});
}

// The JVM's adapters, as the JVM replays its generated code to the test's environment `jvmti`.
std::vector<NamedCode> ReplayedAdapters(jvmtiEnv* jvmti) {
  {
    const std::lock_guard<std::mutex> lock(code_mutex);
    code.clear();
  }
  if (jvmti->GenerateEvents(JVMTI_EVENT_DYNAMIC_CODE_GENERATED) != JVMTI_ERROR_NONE) return {};
  const std::lock_guard<std::mutex> lock(code_mutex);
  std::vector<NamedCode> adapters;
  for (const NamedCode& c : code) {
    if (c.name.rfind("I2C/C2I adapters", 0) == 0) adapters.push_back(c);
  }
  return adapters;
}

FRESH_PROCESS_TEST_CASE(CodeEventsWait,
                        "JVM: adapters made after start-up are named once a profile is built") {
  JNIEnv* env = AgentJvmEnv();
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  // Classes linked after VM init (a static method's lookup links its class): their methods'
  // signatures need adapters of their own.
  for (const char* name : {"com/vornel/agenttest/HotLoop", "com/vornel/agenttest/CodezSubject"}) {
    jclass klass = env->FindClass(name);
    REQUIRE(klass != nullptr);
    REQUIRE(env->GetStaticMethodID(klass, "spin", "(J)J") != nullptr);
    env->DeleteLocalRef(klass);
  }
  JavaVM* vm = nullptr;
  REQUIRE_EQ(env->GetJavaVM(&vm), 0);
  jvmtiEnv* jvmti = nullptr;
  REQUIRE_EQ(vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2), JNI_OK);
  jvmtiEventCallbacks callbacks = {};
  callbacks.DynamicCodeGenerated = RecordCode;
  REQUIRE_EQ(jvmti->SetEventCallbacks(&callbacks, sizeof callbacks), JVMTI_ERROR_NONE);
  REQUIRE_EQ(jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_DYNAMIC_CODE_GENERATED,
                                             nullptr),
             JVMTI_ERROR_NONE);

  // Before a profile the agent knows only the adapters of the start phase.
  const std::vector<NamedCode> adapters = ReplayedAdapters(jvmti);
  REQUIRE_FALSE(adapters.empty());
  int unknown = 0;
  for (const NamedCode& c : adapters) unknown += GeneratedCode::Find(c.address).name.empty();
  EXPECT(unknown > 0);

  // A profile's builder has them all named, as the JVM names them.
  REQUIRE(JvmProfileProtoBuilder::ForCpu(env, data->jvmti_, 1, 1) != nullptr);
  for (const NamedCode& c : adapters) {
    CAPTURE(c.name);
    EXPECT_EQ(GeneratedCode::Find(c.address).name, c.name);
  }
  jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_DYNAMIC_CODE_GENERATED, nullptr);
  REQUIRE_EQ(jvmti->DisposeEnvironment(), JVMTI_ERROR_NONE);
}

}  // namespace
}  // namespace vurevured_java_agent
