/*
 * Builds the outcome of a Java call and keeps any object in it under a global reference that the
 * result owns. The factories set the type and fill the value or the message, not both;
 * PendingJniException sends a thrown exception through JavaException. format_exception later reads
 * the held reference back to name its class.
 */
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"

#include <string>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

MethodCallResult MethodCallResult::Success(JVariant value) {
  value.change_ref_type(JVariant::ReferenceKind::Global);
  return MethodCallResult(Type::Success, std::move(value), FormatMessageModel{});
}

MethodCallResult MethodCallResult::Error(FormatMessageModel message) {
  return MethodCallResult(Type::Error, JVariant(), std::move(message));
}

MethodCallResult MethodCallResult::JavaException(jobject exception) {
  return MethodCallResult(Type::JavaException,
                          JVariant::NewRef(JVariant::ReferenceKind::Global, exception),
                          FormatMessageModel{});
}

MethodCallResult MethodCallResult::PendingJniException() {
  JNIEnv* env = jni();
  jthrowable exception = env->ExceptionOccurred();
  if (exception == nullptr) return Success(JVariant());
  // JNI allows almost nothing while an exception is pending, so it is cleared before the global
  // reference is made.
  env->ExceptionClear();
  MethodCallResult result = JavaException(exception);
  // The result has its own global reference by now; without this delete the local one would linger
  // until its frame ends.
  env->DeleteLocalRef(exception);
  return result;
}

// std::exchange makes sure the source's message ends up empty, which a plain move of its strings
// would not promise.
MethodCallResult::MethodCallResult(MethodCallResult&& other) noexcept
    : type_(other.type_),
      return_value_(std::move(other.return_value_)),
      error_(std::exchange(other.error_, FormatMessageModel{})) {}

MethodCallResult& MethodCallResult::operator=(MethodCallResult&& other) noexcept {
  if (this == &other) return *this;
  type_ = other.type_;
  return_value_ = std::move(other.return_value_);
  error_ = std::exchange(other.error_, FormatMessageModel{});
  return *this;
}

// Expects a JavaException result, whose value is the exception object.
FormatMessageModel MethodCallResult::format_exception() const {
  jobject exception = nullptr;
  return_value_.get<jobject>(&exception);
  return FormatMessageModel{MethodCallExceptionOccurred,
                            {TypeNameFromJObjectSignature(GetObjectClassSignature(exception))}};
}

}  // namespace zuraradi::zuvo
