// util::java::JvmtiHelper: checked calls of the JVM tool interface. A failed call is described
// with its argument (class simple name, object text or reflected method, through the JNI helper)
// and handed, with the jvmtiError, to the helper's policy: log (LoggingJvmtiHelper) or throw a
// Java error (ThrowingJvmtiHelper). `failed()` tells whether any call failed.
//
// A helper belongs to the thread that made it; it fetches that thread's JNIEnv on first need.
// Arrays the tool interface allocates come back in a ScopedJvmtiArray that deallocates them.
#ifndef UTIL_JAVA_JVMTI_HELPER_H_
#define UTIL_JAVA_JVMTI_HELPER_H_

#include <jni.h>
#include <jvmti.h>

#include <string>
#include <string_view>

#include "core/base/log_severity.h"
#include "core/log/check.h"

namespace util {
namespace java {

// JVMTI memory of `count` elements, deallocated (which must succeed) when the holder goes.
template <typename T>
class ScopedJvmtiArray {
 public:
  explicit ScopedJvmtiArray(jvmtiEnv* jvmti) : jvmti_(jvmti) {}
  ScopedJvmtiArray(ScopedJvmtiArray&& other) noexcept
      : jvmti_(other.jvmti_), ptr_(other.ptr_), count_(other.count_) {
    other.ptr_ = nullptr;
    other.count_ = 0;
  }
  ScopedJvmtiArray& operator=(ScopedJvmtiArray&&) = delete;
  ~ScopedJvmtiArray() {
    if (ptr_ == nullptr) return;
    const jvmtiError err = jvmti_->Deallocate(reinterpret_cast<unsigned char*>(ptr_));
    CHECK(err == JVMTI_ERROR_NONE);
  }

  T* get() const { return ptr_; }
  jint size() const { return count_; }
  T& operator[](jint i) const { return ptr_[i]; }
  T** out_ptr() { return &ptr_; }
  jint* out_count() { return &count_; }

 private:
  jvmtiEnv* jvmti_;
  T* ptr_ = nullptr;
  jint count_ = 0;
};

// A class's constant pool as the tool interface gives it: `entry_count` is the class file's
// constant_pool_count (index 0 is never used), `bytes` the entries in class-file layout (its
// size() is the byte count). Both empty when the call failed.
struct ScopedJvmtiConstantPool {
  explicit ScopedJvmtiConstantPool(jvmtiEnv* jvmti) : bytes(jvmti) {}

  jint entry_count = 0;
  ScopedJvmtiArray<unsigned char> bytes;
};

class JvmtiHelper {
 public:
  explicit JvmtiHelper(jvmtiEnv* jvmti) : jvmti_(jvmti) {}
  JvmtiHelper(const JvmtiHelper&) = delete;
  JvmtiHelper& operator=(const JvmtiHelper&) = delete;
  virtual ~JvmtiHelper() = default;

  bool failed() const { return failed_; }

  // Wrappers: empty holders on failure.
  ScopedJvmtiArray<jclass> GetLoadedClasses();
  ScopedJvmtiArray<jmethodID> GetClassMethods(jclass clazz);
  ScopedJvmtiArray<unsigned char> GetBytecodes(jmethodID method);
  ScopedJvmtiConstantPool GetConstantPool(jclass clazz);

  // Report a failed call: by name alone, or with its class, object or method described.
  void JvmtiFail(const char* name, jvmtiError error);
  void JvmtiFail(const char* name, jvmtiError error, jclass clazz);
  void JvmtiFail(const char* name, jvmtiError error, jobject obj);
  void JvmtiFail(const char* name, jvmtiError error, jmethodID method);

  // The tool interface's name of `error`, or "unknown error" (reported) when it has none.
  std::string GetErrorName(jvmtiError error);

 protected:
  virtual void ReportFailure(const char* message, jvmtiError error) = 0;

  // "<message>: <error name>(<error>)".
  std::string CompleteMessage(std::string_view message, jvmtiError error);
  // The calling thread's environment (looked up once, errors logged), or null.
  JNIEnv* jni_env();

  jvmtiEnv* jvmti_;

 private:
  void Fail(const std::string& message, jvmtiError error);

  JNIEnv* jni_env_ = nullptr;
  bool failed_ = false;
};

class LoggingJvmtiHelper : public JvmtiHelper {
 public:
  LoggingJvmtiHelper(jvmtiEnv* jvmti, core::LogSeverity severity,
                     const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                     bool quiet = false)
      : JvmtiHelper(jvmti), severity_(static_cast<int>(severity)), quiet_(quiet), file_(file),
        line_(line) {}

 protected:
  void ReportFailure(const char* message, jvmtiError error) override;

 private:
  int severity_;
  bool quiet_;
  const char* file_;
  int line_;
};

class ThrowingJvmtiHelper : public JvmtiHelper {
 public:
  ThrowingJvmtiHelper(jvmtiEnv* jvmti, const char* exception_class)
      : JvmtiHelper(jvmti), exception_class_(exception_class) {}

 protected:
  void ReportFailure(const char* message, jvmtiError error) override;

 private:
  const char* exception_class_;
};

}  // namespace java
}  // namespace util

#endif  // UTIL_JAVA_JVMTI_HELPER_H_
