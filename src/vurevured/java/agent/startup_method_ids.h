// The method IDs of the classes the JVM loaded before VM init. AsyncGetCallTrace names a frame by
// its method's ID and makes none itself: every loaded class needs its IDs before a walk that
// should name its frames (CPU and native heap profiles, contention samples, the Java lock
// instrumentation's traces, the crash report's Java frames). The classes prepared after VM init get
// theirs from the ClassPrepare callback; those before, some 700 at a small program's start, are
// made here, on a JVMTI agent thread of their own ("Vornel agent: method IDs") while the JVM goes
// on with its start-up, or at once when something walks stacks from the VM's start.
//
// Every start of a walk outside a signal handler calls AwaitStartupMethodIds first. A crash report
// written while the thread works names the frames of methods still without an ID by their null ID.
// Threads: any; the state is guarded by a mutex. Nothing here is signal-safe.
#ifndef VUREVURED_JAVA_AGENT_STARTUP_METHOD_IDS_H_
#define VUREVURED_JAVA_AGENT_STARTUP_METHOD_IDS_H_

#include <jni.h>
#include <jvmti.h>

namespace vurevured_java_agent {

// Makes the method IDs of every loaded class on the calling thread; false (logged at INFO) when
// the JVM cannot list the classes, or cannot give this thread a frame for their references.
bool CreateMethodIdsOfLoadedClasses(jvmtiEnv* jvmti, JNIEnv* jni);

// From VM init, on its thread: has the IDs made on an agent thread, or makes them on the calling
// thread with `now` and when the JVM cannot start one. False only when made here and
// CreateMethodIdsOfLoadedClasses failed.
bool MakeStartupMethodIds(jvmtiEnv* jvmti, JNIEnv* jni, bool now);

// Returns once the IDs of MakeStartupMethodIds exist: at once when none was asked for yet, when
// they were made on the spot and on their own thread; otherwise it waits for that thread.
void AwaitStartupMethodIds();

// From VM death: every wait of AwaitStartupMethodIds, present and to come, returns at once. The
// JVM's exit stops its daemon threads wherever they are, the agent thread among them, possibly
// before it has run at all; nothing would end a later wait otherwise.
void EndStartupMethodIdWaits();

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_STARTUP_METHOD_IDS_H_
