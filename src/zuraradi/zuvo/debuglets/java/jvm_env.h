// The debugger's view of the JVM: the one process-wide JVMTI environment and each thread's JNI
// environment. Whoever receives a JNIEnv from the JVM (a JVMTI callback, a JNI native, an agent
// thread) stores it with set_thread_jni before calling into the debugger, whose JNI calls take it
// from jni().
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_ENV_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_ENV_H_

#include <jni.h>
#include <jvmti.h>

namespace zuraradi::zuvo {

// The process-wide JVMTI environment (null until set). Set once, before any other thread reads it.
jvmtiEnv* jvmti();
void set_jvmti(jvmtiEnv* env);

// The calling thread's JNI environment (null until the thread sets one).
JNIEnv* jni();
// Stores `env` (null clears) for the calling thread and returns the value it replaces.
JNIEnv* set_thread_jni(JNIEnv* env);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_ENV_H_
