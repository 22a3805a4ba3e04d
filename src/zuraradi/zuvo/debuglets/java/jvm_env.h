// The debugger's view of the JVM: the one process-wide JVMTI environment, each thread's JNI
// environment, the JDK classes bound once for all native code, and the system class loader.
// Whoever receives a JNIEnv from the JVM (a JVMTI callback, a JNI native, an agent thread) stores
// it with set_thread_jni before calling into the debugger, whose JNI calls take it from jni().
//
// The JDK classes and the system class loader are bound when the JVM starts and released when it
// dies, each on one thread; in between they are only read.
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

// Binds the twenty JDK proxies (jni_proxies.h), in order, stopping at the first that fails, then
// keeps a global reference to the system class loader. False when a proxy or the loader failed
// (logged); the proxies bound so far stay bound until CleanupSystemClasses.
bool BindSystemClasses();
// Releases the JDK proxies and the system class loader.
void CleanupSystemClasses();
// The system class loader (a global reference), or null outside BindSystemClasses and
// CleanupSystemClasses.
jobject GetSystemClassLoader();

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_ENV_H_
