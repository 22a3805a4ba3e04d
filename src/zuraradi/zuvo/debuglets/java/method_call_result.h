// MethodCallResult: the outcome of one Java method call made on behalf of the debugger, whoever
// made it: the value the method returned, the Java exception it threw, or a message for the user
// saying why the call was refused, stopped or failed.
//
// Invariants, kept by the constructors:
//   - an object in the return value is always a JNI global reference owned by the result, whatever
//     kind of reference the producer started from, so a result outlives the local frames in which
//     it was made;
//   - copying takes a new global reference to the same object; moving hands the reference over and
//     leaves the source with a void value and an empty message;
//   - destruction deletes the reference.
// A Success result with a void value is also the "go on" answer of checks made before a call.
//
// A result belongs to the thread that made it and is released on that thread (its JNI calls go
// through jni()).
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_CALL_RESULT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_CALL_RESULT_H_

#include <jni.h>

#include <cstdint>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"

namespace zuraradi::zuvo {

// The user message of a Java exception thrown by a called method; $0 is the exception's type name.
inline constexpr char MethodCallExceptionOccurred[] = "An exception occurred: $0";

class MethodCallResult {
 public:
  enum class Type : int32_t {
    Error = 0,          // refused, stopped or failed: error() says why
    JavaException = 1,  // the called code threw: return_value() holds the exception
    Success = 2,        // completed: return_value() holds the returned value (void for void)
  };

  // The returned `value`, its object (if any) turned into a global reference.
  static MethodCallResult Success(JVariant value);
  // A refusal or failure with the user `message`.
  static MethodCallResult Error(FormatMessageModel message);
  // The thrown `exception`; the result takes a global reference of its own.
  static MethodCallResult JavaException(jobject exception);
  // Takes and clears the calling thread's pending Java exception, as JavaException. Without one,
  // a Success of void and the thread is left alone.
  static MethodCallResult PendingJniException();

  MethodCallResult(const MethodCallResult& other) = default;
  MethodCallResult& operator=(const MethodCallResult& other) = default;
  MethodCallResult(MethodCallResult&& other) noexcept;
  MethodCallResult& operator=(MethodCallResult&& other) noexcept;
  ~MethodCallResult() = default;

  Type type() const { return type_; }
  const JVariant& return_value() const { return return_value_; }
  const FormatMessageModel& error() const { return error_; }

  // Hands the returned value (or the exception) over to the caller; the result keeps void.
  JVariant release_return_value() { return std::move(return_value_); }

  // MethodCallExceptionOccurred with the type name of the held exception's class
  // ("java.lang.NullPointerException").
  FormatMessageModel format_exception() const;

 private:
  MethodCallResult(Type type, JVariant return_value, FormatMessageModel error)
      : type_(type), return_value_(std::move(return_value)), error_(std::move(error)) {}

  Type type_;
  JVariant return_value_;     // global reference when an object; void for Type::Error
  FormatMessageModel error_;  // empty unless Type::Error
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_CALL_RESULT_H_
