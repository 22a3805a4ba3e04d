/*
 * Loads Java classes by name through a given class loader and makes objects of them with their
 * no-argument constructors. A bind stores a global class reference and a constructor ID under the
 * mutex, and NewObject() reads that pair, so binding has to come first. One proxy per class lives
 * in a function-local static, and the free bind functions forward to it.
 */
#include "zuraradi/zuvo/debuglets/java/codegen/jni_proxy_host_classes.h"

#include "core/log/log.h"
#include "util/java/jni_helper.h"

namespace jniproxy {

using zuraradi::zuvo::ExceptionOr;
using zuraradi::zuvo::jni;
using zuraradi::zuvo::JniLocalRef;

bool HostClassProxy::BindWithClassLoader(jobject class_loader) {
  JNIEnv* env = jni();
  if (env == nullptr || class_loader == nullptr) return false;
  util::java::LoggingJniHelper helper(env, core::LogSeverity::kError);
  util::java::ScopedLocalRef<jclass> loader_class = helper.FindClass("java/lang/ClassLoader");
  if (loader_class == nullptr) return false;
  jmethodID load_class = helper.GetMethodID(loader_class.get(), "loadClass",
                                            "(Ljava/lang/String;)Ljava/lang/Class;");
  if (load_class == nullptr) return false;
  // loadClass takes the dotted binary name, unlike FindClass above, which wants slashes.
  util::java::ScopedLocalRef<jstring> name = helper.NewStringUTF(class_name_);
  if (name == nullptr) return false;
  util::java::ScopedLocalRef<jobject> loaded =
      helper.CallObjectMethod(class_loader, load_class, name.get());
  if (loaded == nullptr) {
    LOG(ERROR) << "Class " << class_name_ << " not found";
    return false;
  }
  // The constructor is looked up before any member changes, so a failure up to here leaves an
  // earlier binding in place.
  jmethodID constructor = helper.GetMethodID(static_cast<jclass>(loaded.get()), "<init>", "()V");
  if (constructor == nullptr) return false;
  core::MutexLock lock(&mutex_);
  if (class_ != nullptr) env->DeleteGlobalRef(class_);
  // `loaded` is a local reference that ends with this call. The global one also keeps the class
  // from being unloaded, which would invalidate the constructor ID.
  class_ = static_cast<jclass>(env->NewGlobalRef(loaded.get()));
  constructor_ = constructor;
  return class_ != nullptr;
}

ExceptionOr<JniLocalRef> HostClassProxy::NewObject() {
  JNIEnv* env = jni();
  jclass klass;
  jmethodID constructor;
  {
    // Both members are read under one lock, so the class and the constructor come from the same
    // bind.
    core::MutexLock lock(&mutex_);
    klass = class_;
    constructor = constructor_;
  }
  if (env == nullptr || klass == nullptr) {
    return ExceptionOr<JniLocalRef>(constructor_name_, nullptr, nullptr);
  }
  JniLocalRef object(env->NewObject(klass, constructor));
  if (env->ExceptionCheck()) {
    // The exception is fetched before it is cleared, because afterwards the JVM no longer hands it
    // out. The local reference stays usable after the clear.
    JniLocalRef exception(env->ExceptionOccurred());
    env->ExceptionClear();
    return ExceptionOr<JniLocalRef>(constructor_name_, std::move(exception), nullptr);
  }
  return ExceptionOr<JniLocalRef>(constructor_name_, nullptr, std::move(object));
}

HostClassProxy& CravelHubClientV2() {
  // The proxy is created on the first call and never deleted, so the returned reference stays good
  // during static destruction too.
  static HostClassProxy* proxy = new HostClassProxy(
      "com.vornel.zuraradi.zuvo.debuglets.java.CravelHubClientV2", "CravelHubClientV2.<init>");
  return *proxy;
}

HostClassProxy& TeskBreakpointLabelsProvider() {
  static HostClassProxy* proxy =
      new HostClassProxy("com.vornel.zuraradi.zuvo.debuglets.java.TeskBreakpointLabelsProvider",
                         "TeskBreakpointLabelsProvider.<init>");
  return *proxy;
}

HostClassProxy& TeskUserIdProvider() {
  static HostClassProxy* proxy = new HostClassProxy(
      "com.vornel.zuraradi.zuvo.debuglets.java.TeskUserIdProvider", "TeskUserIdProvider.<init>");
  return *proxy;
}

bool BindCravelHubClientV2WithClassLoader(jobject class_loader) {
  return CravelHubClientV2().BindWithClassLoader(class_loader);
}

bool BindTeskBreakpointLabelsProviderWithClassLoader(jobject class_loader) {
  return TeskBreakpointLabelsProvider().BindWithClassLoader(class_loader);
}

bool BindTeskUserIdProviderWithClassLoader(jobject class_loader) {
  return TeskUserIdProvider().BindWithClassLoader(class_loader);
}

}  // namespace jniproxy
