// Ownership of JNI local references for the debugger, and ExceptionOr, the result of one call into
// Java made through a proxy class: the value, or the Java exception the call raised, already taken
// and cleared. All of it uses the calling thread's environment, jni().
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_UTILS_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_UTILS_H_

#include <jni.h>

#include <memory>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

// Deletes a non-null local reference through jni().
struct JniLocalRefDeleter {
  void operator()(jobject ref) const {
    if (ref != nullptr) jni()->DeleteLocalRef(ref);
  }
};

using JniLocalRef = std::unique_ptr<_jobject, JniLocalRefDeleter>;

// The throwable's stack trace as printStackTrace prints it, or "<bad exception object>".
std::string FormatException(jobject exception);

template <typename T>
class ExceptionOr {
 public:
  // `method_name` ("Class.method", may be null) names the call in log lines; it must outlive this.
  ExceptionOr(const char* method_name, JniLocalRef exception, T data)
      : method_name_(method_name), exception_(std::move(exception)), data_(std::move(data)) {}

  bool HasException() const { return exception_ != nullptr; }
  jobject GetException() const { return exception_.get(); }
  const T& GetData() const { return data_; }
  // Moves the value out to the caller.
  T Release() { return std::move(data_); }

  // With an exception: one ERROR line of the method name, ": " and the formatted exception.
  void LogException() const {
    if (!HasException()) return;
    if (method_name_ != nullptr) {
      LOG(ERROR) << method_name_ << ": " << FormatException(exception_.get());
    } else {
      LOG(ERROR) << FormatException(exception_.get());
    }
  }

 private:
  const char* method_name_;
  JniLocalRef exception_;
  T data_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_UTILS_H_
