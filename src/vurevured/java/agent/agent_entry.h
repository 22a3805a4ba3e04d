// The agent's entry points, which the JVM finds by name in the program: Agent_OnLoad builds and
// publishes the agent's state (PersistentData) while the JVM is being created; the statically
// linked forms carry the library name "vornel3agentlib", so that "-agentlib:vornel3agentlib" loads
// the agent linked into the executable. VornelAgentEnabled tells native callers whether it loaded.
#ifndef VUREVURED_JAVA_AGENT_AGENT_ENTRY_H_
#define VUREVURED_JAVA_AGENT_AGENT_ENTRY_H_

#include <jni.h>

#include <string>

#include "base/commandlineflags.h"

VORNEL_DECLARE_string(java_agent_launcher_flags);

extern "C" {
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
JNIEXPORT jint JNICALL Agent_OnLoad_vornel3agentlib(JavaVM* vm, char* options, void* reserved);
JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm);
JNIEXPORT void JNICALL Agent_OnUnload_vornel3agentlib(JavaVM* vm);
JNIEXPORT bool VornelAgentEnabled();
JNIEXPORT void VornelSyslogOnStart(const char* path);
}

namespace vurevured_java_agent {
namespace internal {

// The option text: `agent_argument` (null: empty), replaced by --java_agent_launcher_flags when
// that is set, then the environment's vurevured_java_agent_Options after a "," (no comma when the
// text is empty so far).
std::string AgentOptionText(const char* agent_argument);

}  // namespace internal
}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_AGENT_ENTRY_H_
