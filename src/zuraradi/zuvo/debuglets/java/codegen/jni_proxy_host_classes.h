// Proxies of the Java classes that the monitoring agent hands the debugger agent: the hub client
// and the cluster-task providers of breakpoint labels and user identity. Each is bound through
// the class loader of the debugger's Java side; its constructor call makes a new object.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CODEGEN_JNI_PROXY_HOST_CLASSES_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CODEGEN_JNI_PROXY_HOST_CLASSES_H_

#include <jni.h>

#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace jniproxy {

class HostClassProxy {
 public:
  // `class_name` in binary form ("com.example.Name"); `constructor_name` names the call in logs.
  HostClassProxy(const char* class_name, const char* constructor_name)
      : class_name_(class_name), constructor_name_(constructor_name) {}
  HostClassProxy(const HostClassProxy&) = delete;
  HostClassProxy& operator=(const HostClassProxy&) = delete;

  // Loads the class through `class_loader` and finds its no-argument constructor; false (logged)
  // when either is missing.
  bool BindWithClassLoader(jobject class_loader);
  // A new object of the class, or the exception its constructor raised; neither while unbound.
  zuraradi::zuvo::ExceptionOr<zuraradi::zuvo::JniLocalRef> NewObject();

 private:
  const char* const class_name_;
  const char* const constructor_name_;
  core::Mutex mutex_;
  jclass class_ = nullptr;  // a global reference; guarded by mutex_
  jmethodID constructor_ = nullptr;  // guarded by mutex_
};

HostClassProxy& CravelHubClientV2();
HostClassProxy& TeskBreakpointLabelsProvider();
HostClassProxy& TeskUserIdProvider();

bool BindCravelHubClientV2WithClassLoader(jobject class_loader);
bool BindTeskBreakpointLabelsProviderWithClassLoader(jobject class_loader);
bool BindTeskUserIdProviderWithClassLoader(jobject class_loader);

}  // namespace jniproxy

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CODEGEN_JNI_PROXY_HOST_CLASSES_H_
