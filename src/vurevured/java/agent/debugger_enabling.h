// Starting the debugger agent from the monitoring agent. The debugger has no JVMTI entry of its
// own: at the end of loading, PersistentData::MaybeEnableVesprDebugger reads the JVM system
// properties "com.vornel.zuvo.enable" and "com.vornel.zuvo.disabled_override" (each true only as
// exactly "1" or "true"); when both ask for it, it takes the debugger's JVMTI capabilities, adds
// the Breakpoint callback and event, builds the debugger's objects and keeps the agent when its
// OnLoad succeeds. From then on the agent's callbacks forward the JVM's events to it.
#ifndef VUREVURED_JAVA_AGENT_DEBUGGER_ENABLING_H_
#define VUREVURED_JAVA_AGENT_DEBUGGER_ENABLING_H_

#include <jni.h>
#include <jvmti.h>

namespace vurevured_java_agent {

class PersistentData;

// The JVMTI Breakpoint callback: forwards to the debugger agent when there is one.
void JNICALL OnBreakpoint(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID method,
                          jlocation location);

// Takes the debugger agent down (Agent_OnUnload): the agent, its internals, the callbacks monitor
// and the statisticians. Nothing without an agent. When no VM death stopped the agent's threads
// and they still run, all of it is left in place (logged): they would use it after its release.
void UnloadDebugger(PersistentData* data);

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_DEBUGGER_ENABLING_H_
