// The agent's exported C functions for native code in the process: Java stack traces of the
// calling thread (grab, resolve to java.lang.StackTraceElement arrays, hash, compare, delete) and
// out-of-memory callbacks named by library and function. Each reaches the agent state through
// PersistentData::GetData; without one they answer null, false or nothing.
#ifndef VUREVURED_JAVA_AGENT_EXPORTED_FUNCTIONS_H_
#define VUREVURED_JAVA_AGENT_EXPORTED_FUNCTIONS_H_

#include <jni.h>

#include <cstddef>

#include "javaprofiler/call_trace.h"
#include "vurevured/java/agent/stack_trace.h"

#include "util/iobuffer/iobuffer.h"
#include "vurevured/java/agent/profile_handler.h"
#include "vurevured/java/agent/profile_monitor.h"

extern "C" {
// The CPU profiler's entries; with profilez off they answer false, or do nothing.
JNIEXPORT bool VornelStartProfilerWithOptions(int rate, int duration,
                                              vurevured_java_agent::ProfilerOptions* options);
JNIEXPORT bool VornelInitializeProfilerWithOptions(int rate, int duration,
                                                   vurevured_java_agent::ProfilerOptions* options);
JNIEXPORT void VornelStopProfiler();
JNIEXPORT void VornelClearSampleProfiles();
// Writes the collected stacks to the Java stream; an object that is not a java.io.OutputStream
// leaves an IllegalArgumentException pending.
JNIEXPORT void VornelPrintProfilerResults(JNIEnv* env, jlong unused, jobject stream);
// Appends the gzip-compressed CPU profile of the caller's traces (with their labels) to `buffer`.
JNIEXPORT void VornelGetProtoProfile(IOBuffer* buffer, vurevured_java_agent::TraceCountMap* counts,
                                     vurevured_java_agent::TraceLabelMap* labels);
// Registers (unregisters) a SIGPROF callback at `frequency` ticks per second with the agent's
// dispatcher; null without an agent state or for a frequency of 0 or less.
JNIEXPORT vurevured_java_agent::ProfileHandlerToken* VornelProfileRegisterCallback(
    vurevured_java_agent::ProfileCallback callback, void* callback_arg, int frequency);
JNIEXPORT void VornelProfileUnregisterCallback(vurevured_java_agent::ProfileHandlerToken* token);
// Queues a GC event for Java; dropped while no queue exists.
JNIEXPORT void VornelSendGcEvent(int kind, void* data);

// The calling thread's trace from frame `depth`, without (or with) its leading native frames; the
// caller owns it.
JNIEXPORT vurevured_java_agent::JStackTrace* VornelGrabStackTrace(int depth);
JNIEXPORT vurevured_java_agent::JStackTrace* VornelGrabStackTraceWithTopNativeFrames(int depth);
// The trace as a local reference to a StackTraceElement array, or null.
JNIEXPORT jobjectArray VornelResolveStackTrace(JNIEnv* env,
                                               vurevured_java_agent::JStackTrace* trace);
// The frames of an AsyncGetCallTrace call as a StackTraceElement array, or null.
JNIEXPORT jobjectArray VornelResolveAgct(JNIEnv* env,
                                         vornel::javaprofiler::JVMPI_CallTrace* trace);
JNIEXPORT void VornelDeleteStackTrace(vurevured_java_agent::JStackTrace* trace);
JNIEXPORT size_t VornelHashStackTrace(vurevured_java_agent::JStackTrace* trace);
JNIEXPORT bool VornelEqStackTrace(vurevured_java_agent::JStackTrace* a,
                                  vurevured_java_agent::JStackTrace* b);
// Adds (removes) the function `function` of the loaded library `library` (or "main\0executable")
// to (from) the out-of-memory callbacks; false, with an UnsatisfiedLinkError pending, when it
// cannot be found.
JNIEXPORT bool VornelAddOOMCallback(JNIEnv* env, jstring library, jstring function);
JNIEXPORT bool VornelRemoveOOMCallback(JNIEnv* env, jstring library, jstring function);
}

#endif  // VUREVURED_JAVA_AGENT_EXPORTED_FUNCTIONS_H_
