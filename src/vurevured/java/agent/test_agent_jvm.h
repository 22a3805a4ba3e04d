// The JVM of the agent's test binary, created once with the agent loaded from the binary itself as
// a statically linked agent library, with the contention and compiled-code monitors off, and the
// agent's test classes on the class path.
#ifndef VUREVURED_JAVA_AGENT_TEST_AGENT_JVM_H_
#define VUREVURED_JAVA_AGENT_TEST_AGENT_JVM_H_

#include <jni.h>

#include "testing/test_jvm.h"

namespace vurevured_java_agent {

inline constexpr char kTestAgentOption[] = "-agentlib:vornel3agentlib=-contentionz,-codez";

inline JNIEnv* AgentJvmEnv() {
  testing::TestJvmSettings settings;
  settings.class_path = VORNEL_AGENT_TEST_CLASSES;
  settings.options = {kTestAgentOption};
  testing::TestJvm(settings);
  return testing::TestJvmEnv();
}

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_TEST_AGENT_JVM_H_
