// The agent's JVMTI event callbacks: they tie the JVM's life cycle to the agent's state. At VM
// start the agent announces itself to Java code (the agent-presence class), resets the
// contention profile, has method IDs made for every loaded class (startup_method_ids.h) and starts heap sampling and continuous profiling; at VM death it writes
// the on-exit heap dumps, switches heap profiles off and disables its events; in between it keeps each thread's JNI environment and
// names methods of newly prepared classes, feeds lock contention to its monitor, runs the out-of-memory callbacks and writes the perf map. While the debugger agent runs, the
// callbacks forward VM start and death, class loads and prepares and compiled-method unloads to it
// (the Breakpoint callback is in debugger_enabling.h). Each callback reaches the state through
// PersistentData::GetData and does nothing without one.
#ifndef VUREVURED_JAVA_AGENT_JVMTI_CALLBACKS_H_
#define VUREVURED_JAVA_AGENT_JVMTI_CALLBACKS_H_

#include <jni.h>
#include <jvmti.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace vurevured_java_agent {

class PersistentData;

// The class whose presence tells Java code that the agent is loaded, and its class file.
inline constexpr char agent_present_class_name_[] =
    "com/vornel/monitoring/runtime/agentdetection/AgentPresent";
inline constexpr size_t kAgentPresentClassBytes = 109;
extern const std::array<unsigned char, kAgentPresentClassBytes> agent_present_bytes_;

// Makes the JVM create a method ID for every method of `clazz` (AsyncGetCallTrace frames name
// methods by them). Errors other than an unprepared class and the VM's end are logged. False at
// the VM's end (its dead phase), where no other class will do better.
bool CreateJMethodIDsForClass(jvmtiEnv* jvmti, jclass clazz);

// Whether stacks are walked from the end of VM init on, by a CPU profile that runs already or by
// a profile, sampler or debugger VM init starts: the start-up classes' method IDs are then made
// before VM init returns rather than on their own thread.
bool WalksStacksFromVmInit(const PersistentData& data);

void JNICALL OnVMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL OnVMDeath(jvmtiEnv* jvmti, JNIEnv* jni);
void JNICALL OnThreadStart(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL OnThreadEnd(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL OnClassLoad(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jclass klass);
void JNICALL OnClassPrepare(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jclass klass);
// Lock contention, forwarded to the contention monitor.
void JNICALL OnMonitorContendedEnter(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object);
void JNICALL OnMonitorContendedEntered(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread,
                                       jobject object);
void JNICALL OnMonitorWait(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object,
                           jlong timeout);
void JNICALL OnMonitorWaited(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object,
                             jboolean timed_out);
void JNICALL OnResourceExhausted(jvmtiEnv* jvmti, JNIEnv* jni, jint flags, const void* reserved,
                                 const char* description);
// In every phase compiled code is recorded for the crash reports' native frames
// (crash_code_table.h); in the live phase also for the profiles' names of native-walked frames,
// by the compiled-code monitor when codez is on, and a compiled method gets its perf map line
// when perf_map is on; unloads go to the monitor.
void JNICALL OnCompiledMethodLoad(jvmtiEnv* jvmti, jmethodID method, jint code_size,
                                  const void* code_address, jint map_length,
                                  const jvmtiAddrLocationMap* map, const void* compile_info);
void JNICALL OnCompiledMethodUnload(jvmtiEnv* jvmti, jmethodID method, const void* code_address);
// The collections of the GC history stand-in (gc_history.h); the finish also reaches the heap
// sampler, whose callback it replaces. In the collector: no JNI.
void JNICALL OnGarbageCollectionStart(jvmtiEnv* jvmti);
void JNICALL OnGarbageCollectionFinish(jvmtiEnv* jvmti);
// Records the interpreter's and the stubs' code, which native walks of CPU ticks and crash reports
// pass through.
void JNICALL OnDynamicCodeGenerated(jvmtiEnv* jvmti, const char* name, const void* address,
                                    jint length);

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_JVMTI_CALLBACKS_H_
