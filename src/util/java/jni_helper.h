// util::java::JniHelper: checked calls into the JVM. Each wrapper calls one JNI function with the
// helper's environment; on failure it describes the call in readable Java terms (class simple
// names, toString() of objects, reflected method texts), takes the pending Java exception and
// hands both to the helper's failure policy: log (LoggingJniHelper), throw a Java error
// (ThrowingJniHelper) or ignore (IgnoreFailureJniHelper). `failed()` tells whether any call failed.
//
// A helper lives on the stack of one thread for one call or a short sequence. The static
// functions cache the process's JavaVM and each thread's JNIEnv.
#ifndef UTIL_JAVA_JNI_HELPER_H_
#define UTIL_JAVA_JNI_HELPER_H_

#include <jni.h>

#include <string>
#include <string_view>

#include "core/base/log_severity.h"
#include "util/java/scoped_local_ref.h"

namespace util {
namespace java {

// The text of a JNI return code ("general JNI failure", ...).
std::string_view JniErrorText(int code);

// A new java.lang.Thread named `name`, not started (for the tool interface's RunAgentThread), as
// a local reference; null, with any pending exception cleared, when the JVM cannot make it.
jobject NewNamedThread(JNIEnv* env, const char* name);

class JniHelper {
 public:
  explicit JniHelper(JNIEnv* env) : env_(env) {}
  JniHelper(const JniHelper&) = delete;
  JniHelper& operator=(const JniHelper&) = delete;
  virtual ~JniHelper() = default;

  JNIEnv* env() const { return env_; }
  bool failed() const { return failed_; }
  // Whether a Java exception is pending on the helper's environment.
  bool ExceptionCheck() const { return env_->ExceptionCheck() == JNI_TRUE; }

  // The calling thread's environment: cached, or found through the process's JavaVM. Null when
  // there is no JVM or the thread is not attached (logged at ERROR when `log_errors`).
  static JNIEnv* GetThreadLocalJniEnv(bool log_errors);
  // The cached environment only; never looks anything up or allocates.
  static JNIEnv* GetThreadLocalJniEnvNoAlloc();
  // Stores `env` (null allowed) as the thread's cached environment.
  static void ResetThreadLocalJniEnv(JNIEnv* env);
  // The JavaVM of the JVM loaded in the library at `path` (null: the program itself), or null.
  static JavaVM* GetJavaVmFromDl(const char* path, bool log_errors);

  // Call wrappers: object results come back as scoped local references.
  ScopedLocalRef<jclass> FindClass(const char* name);
  jmethodID GetMethodID(jclass clazz, const char* name, const char* signature);
  jmethodID GetStaticMethodID(jclass clazz, const char* name, const char* signature);
  jfieldID GetFieldID(jclass clazz, const char* name, const char* signature);
  ScopedLocalRef<jobject> NewObject(jclass clazz, jmethodID constructor, ...);
  ScopedLocalRef<jobject> CallObjectMethod(jobject obj, jmethodID method, ...);
  ScopedLocalRef<jobject> CallStaticObjectMethod(jclass clazz, jmethodID method, ...);
  void CallVoidMethod(jobject obj, jmethodID method, ...);
  void CallStaticVoidMethod(jclass clazz, jmethodID method, ...);
  jboolean CallBooleanMethod(jobject obj, jmethodID method, ...);
  jboolean CallStaticBooleanMethod(jclass clazz, jmethodID method, ...);
  ScopedLocalRef<jstring> NewStringUTF(const char* utf);
  ScopedLocalRef<jobjectArray> NewObjectArray(jsize length, jclass element_class, jobject initial);
  void SetObjectArrayElement(jobjectArray array, jsize index, jobject value);
  ScopedLocalRef<jintArray> NewIntArray(jsize length);
  ScopedLocalRef<jbyteArray> NewByteArray(jsize length);
  ScopedLocalRef<jlongArray> NewLongArray(jsize length);
  void GetLongArrayRegion(jlongArray array, jsize start, jsize length, jlong* buffer);
  void SetLongArrayRegion(jlongArray array, jsize start, jsize length, const jlong* buffer);
  void SetByteArrayRegion(jbyteArray array, jsize start, jsize length, const jbyte* buffer);
  void GetIntArrayRegion(jintArray array, jsize start, jsize length, jint* buffer);
  void SetIntArrayRegion(jintArray array, jsize start, jsize length, const jint* buffer);
  void ThrowNew(jclass clazz, const char* message);

  // Throws `throwable`; on failure reports it and returns false.
  bool Throw(jthrowable throwable);
  // Reports `message` with the pending exception (which must exist), clearing it.
  void JniFailWithException(std::string_view message);

  // Describers: each keeps a pending exception pending (saved, cleared and thrown again).
  std::string ExceptionDescribe();
  std::string ObjectToString(jobject obj);
  std::string GetSimpleName(jclass clazz);
  std::string MethodToString(jclass clazz, jmethodID method, bool is_static);
  std::string PrintStackTraceToString(jthrowable throwable);

  // The process's JavaVM (cached), or null after reporting the failure.
  JavaVM* GetJavaVM();

  // Failure handlers: build the text of a failed call and report it.
  void HandleFindClassFailure(const char* name);
  void HandleGetFieldOrMethodIDFailure(std::string_view operation, jclass clazz, const char* name,
                                       const char* signature);
  void HandleNewObjectCommonFailure(std::string_view operation, jclass clazz, jmethodID method);
  void HandleCallMethodFailure(std::string_view operation, jobject obj, jmethodID method);
  void HandleCallStaticMethodFailure(std::string_view operation, jclass clazz, jmethodID method);
  void HandleNewStringUTFFailure(const char* utf);
  void HandleNewObjectArrayFailure(jsize length, jclass element_class, jobject initial);
  void HandleSetObjectArrayElementFailure(jobjectArray array, jsize index, jobject value);
  void HandleNewPrimitiveArrayFailure(std::string_view operation, jsize length);
  void HandleArrayRegionFailure(std::string_view operation, jarray array, jsize start,
                                jsize length, const void* buffer);
  void HandleThrowNewFailure(jclass clazz, const char* message, jint code);

 protected:
  // The policy: `exception` (may be null) is a local reference the caller deletes afterwards.
  virtual void ReportFailure(std::string_view message, int error_code, jthrowable exception) = 0;

  // "<message>: <error text>(<code>)".
  static std::string CompleteMessage(std::string_view message, int error_code);

  JNIEnv* env_;

 private:
  // Reports `message` with `code` and the pending exception, if any.
  void FailWithCode(std::string_view message, int code);
  // Takes a pending exception out (null when none) so that describers may call into the JVM.
  jthrowable SaveAndClearException();
  // Throws the saved exception again (a failure is fatal) and deletes its reference.
  void RestoreException(jthrowable saved);

  bool failed_ = false;
};

class LoggingJniHelper : public JniHelper {
 public:
  LoggingJniHelper(JNIEnv* env, core::LogSeverity severity, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE(), bool quiet = false)
      : JniHelper(env), severity_(static_cast<int>(severity)), quiet_(quiet), file_(file),
        line_(line) {}

 protected:
  void ReportFailure(std::string_view message, int error_code, jthrowable exception) override;

 private:
  int severity_;
  bool quiet_;
  const char* file_;
  int line_;
};

class ThrowingJniHelper : public JniHelper {
 public:
  // `exception_class` in JNI form, such as "java/lang/InternalError".
  ThrowingJniHelper(JNIEnv* env, const char* exception_class)
      : JniHelper(env), exception_class_(exception_class) {}

 protected:
  void ReportFailure(std::string_view message, int error_code, jthrowable exception) override;

 private:
  const char* exception_class_;
};

class IgnoreFailureJniHelper : public JniHelper {
 public:
  explicit IgnoreFailureJniHelper(JNIEnv* env) : JniHelper(env) {}

 protected:
  void ReportFailure(std::string_view, int, jthrowable) override {}
};

}  // namespace java
}  // namespace util

#endif  // UTIL_JAVA_JNI_HELPER_H_
