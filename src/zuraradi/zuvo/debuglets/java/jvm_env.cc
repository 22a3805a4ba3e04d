/*
 * Keeps the process-wide JVMTI pointer, one JNIEnv for each thread and the system class loader
 * behind plain accessor functions. A thread has to store its JNIEnv before it binds or cleans up,
 * because both work through jni(). Binding walks a table of proxies and then asks the ClassLoader
 * proxy, bound on the way, for the loader; cleanup walks the same table and drops the loader's
 * reference.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

#include <atomic>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo {

namespace {

// The release store and acquire load make sure that a thread which sees the pointer also sees what
// was written before it was set.
std::atomic<jvmtiEnv*> debugger_jvmti{nullptr};
// A JNIEnv is valid only on its own thread, so it must not be shared through an ordinary global.
thread_local JNIEnv* debugger_thread_jni = nullptr;
jobject debugger_system_class_loader = nullptr;

struct SystemClassProxy {
  bool (*bind)();
  void (*cleanup)();
};

// The JDK classes that native code uses, in their order of binding and release.
constexpr SystemClassProxy kSystemClassProxies[] = {
    {jniproxy::BindArithmeticException, jniproxy::CleanupArithmeticException},
    {jniproxy::BindBigDecimal, jniproxy::CleanupBigDecimal},
    {jniproxy::BindBigInteger, jniproxy::CleanupBigInteger},
    {jniproxy::BindClass, jniproxy::CleanupClass},
    {jniproxy::BindClassCastException, jniproxy::CleanupClassCastException},
    {jniproxy::BindClassLoader, jniproxy::CleanupClassLoader},
    {jniproxy::BindException, jniproxy::CleanupException},
    {jniproxy::BindHashMap, jniproxy::CleanupHashMap},
    {jniproxy::BindIterable, jniproxy::CleanupIterable},
    {jniproxy::BindLogger, jniproxy::CleanupLogger},
    {jniproxy::BindMap, jniproxy::CleanupMap},
    {jniproxy::BindMap_Entry, jniproxy::CleanupMap_Entry},
    {jniproxy::BindNegativeArraySizeException, jniproxy::CleanupNegativeArraySizeException},
    {jniproxy::BindNullPointerException, jniproxy::CleanupNullPointerException},
    {jniproxy::BindObject, jniproxy::CleanupObject},
    {jniproxy::BindPrintWriter, jniproxy::CleanupPrintWriter},
    {jniproxy::BindString, jniproxy::CleanupString},
    {jniproxy::BindStringWriter, jniproxy::CleanupStringWriter},
    {jniproxy::BindThread, jniproxy::CleanupThread},
    {jniproxy::BindThrowable, jniproxy::CleanupThrowable},
};

}  // namespace

jvmtiEnv* jvmti() { return debugger_jvmti.load(std::memory_order_acquire); }

void set_jvmti(jvmtiEnv* env) { debugger_jvmti.store(env, std::memory_order_release); }

JNIEnv* jni() { return debugger_thread_jni; }

// Returning the old value lets a nested caller put it back when it is done.
JNIEnv* set_thread_jni(JNIEnv* env) { return std::exchange(debugger_thread_jni, env); }

bool BindSystemClasses() {
  for (const SystemClassProxy& proxy : kSystemClassProxies) {
    if (!proxy.bind()) return false;
  }
  ExceptionOr<JniLocalRef> loader = jniproxy::ClassLoader()->getSystemClassLoader();
  loader.LogException();
  // Catches both a call that raised and one that returned null.
  if (loader.GetData() == nullptr) {
    LOG(ERROR) << "Failed to obtain reference to system class loader";
    return false;
  }
  // A repeated bind would otherwise leak the global reference of the one before.
  if (debugger_system_class_loader != nullptr) {
    jni()->DeleteGlobalRef(debugger_system_class_loader);
  }
  // The local reference ends with `loader`; a global one outlives this call and may be used on
  // other threads.
  debugger_system_class_loader = JniNewGlobalRef(loader.GetData().get());
  return debugger_system_class_loader != nullptr;
}

void CleanupSystemClasses() {
  for (const SystemClassProxy& proxy : kSystemClassProxies) proxy.cleanup();
  if (debugger_system_class_loader != nullptr) {
    jni()->DeleteGlobalRef(debugger_system_class_loader);
    debugger_system_class_loader = nullptr;
  }
}

jobject GetSystemClassLoader() { return debugger_system_class_loader; }

}  // namespace zuraradi::zuvo
