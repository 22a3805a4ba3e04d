/*
 * Wraps calls to the JVM tool interface so that a failure becomes one descriptive message, which
 * is then logged or thrown as a Java exception. Each wrapper passes a holder's out-pointers to the
 * call; on an error it goes through a `JvmtiFail` overload, which describes the argument, to
 * `Fail`, which sets the sticky flag and calls the virtual `ReportFailure`. Both policies build
 * their text with `CompleteMessage`. Failures met while describing another failure go to temporary
 * logging helpers, so they neither throw nor replace the error being reported.
 */
#include "util/java/jvmti_helper.h"

#include <algorithm>

#include "core/log/internal/log_message.h"
#include "core/strings/str_cat.h"
#include "util/java/jni_helper.h"
#include "util/java/scoped_local_ref.h"

namespace util {
namespace java {
namespace {

constexpr jint kStaticModifier = 0x0008;
constexpr char kOomErrorClass[] = "java/lang/OutOfMemoryError";
constexpr char kInternalErrorClass[] = "java/lang/InternalError";

}  // namespace

JNIEnv* JvmtiHelper::jni_env() {
  // Only a non-null result is cached, so a failed lookup is tried again on the next call.
  if (jni_env_ == nullptr) jni_env_ = JniHelper::GetThreadLocalJniEnv(/*log_errors=*/true);
  return jni_env_;
}

void JvmtiHelper::Fail(const std::string& message, jvmtiError error) {
  // Set before the policy runs and never cleared, so one failure marks the helper for the rest of
  // its life.
  failed_ = true;
  ReportFailure(message.c_str(), error);
}

void JvmtiHelper::JvmtiFail(const char* name, jvmtiError error) { Fail(name, error); }

void JvmtiHelper::JvmtiFail(const char* name, jvmtiError error, jclass clazz) {
  JNIEnv* env = jni_env();
  if (env == nullptr) {
    // Without an environment the class can't be described, but a null argument can still be told
    // apart; otherwise the bare call name is reported.
    Fail(clazz == nullptr ? core::StrCat(name, "(jclass: <null>)") : std::string(name), error);
    return;
  }
  const std::string simple_name = LoggingJniHelper(env, core::LogSeverity::kError).GetSimpleName(clazz);
  Fail(core::StrCat(name, "(jclass: ", simple_name, ")"), error);
}

void JvmtiHelper::JvmtiFail(const char* name, jvmtiError error, jobject obj) {
  JNIEnv* env = jni_env();
  if (env == nullptr) {
    Fail(obj == nullptr ? core::StrCat(name, "(jobject: <null>)") : std::string(name), error);
    return;
  }
  const std::string text = LoggingJniHelper(env, core::LogSeverity::kError).ObjectToString(obj);
  Fail(core::StrCat(name, "(jobject: ", text, ")"), error);
}

void JvmtiHelper::JvmtiFail(const char* name, jvmtiError error, jmethodID method) {
  JNIEnv* env = jni_env();
  if (method == nullptr) {
    Fail(core::StrCat(name, "(method: <null>)"), error);
    return;
  }
  if (env == nullptr) {
    Fail(name, error);
    return;
  }
  jclass declaring = nullptr;
  // `MethodToString` needs the declaring class as well as the method ID. If the class can't be
  // obtained, the original error is still reported, by name alone.
  const jvmtiError class_error = jvmti_->GetMethodDeclaringClass(method, &declaring);
  if (class_error != JVMTI_ERROR_NONE || declaring == nullptr) {
    LoggingJvmtiHelper(jvmti_, core::LogSeverity::kError)
        .JvmtiFail("GetMethodDeclaringClass", class_error);
    Fail(name, error);
    return;
  }
  // The declaring class arrives as a JNI local reference. This owner must outlive the
  // `MethodToString` call below, which uses the raw handle.
  ScopedLocalRef<jclass> declaring_ref = MakeScopedLocalRef(env, declaring);
  jint modifiers = 0;
  const jvmtiError modifiers_error = jvmti_->GetMethodModifiers(method, &modifiers);
  if (modifiers_error != JVMTI_ERROR_NONE) {
    LoggingJvmtiHelper(jvmti_, core::LogSeverity::kError)
        .JvmtiFail("GetMethodModifiers", modifiers_error);
    // The description goes on without modifiers, treating the method as non-static.
    modifiers = 0;
  }
  // For a public static method the modifiers are 0x0009, and 0x0009 & 0x0008 is nonzero, so the
  // static flag is true.
  const std::string text = LoggingJniHelper(env, core::LogSeverity::kError)
                               .MethodToString(declaring, method, (modifiers & kStaticModifier) != 0);
  Fail(core::StrCat(name, "(method: ", text, ")"), error);
}

std::string JvmtiHelper::GetErrorName(jvmtiError error) {
  char* name = nullptr;
  const jvmtiError err = jvmti_->GetErrorName(error, &name);
  if (err != JVMTI_ERROR_NONE) {
    JvmtiFail("GetErrorName", err);
    return "unknown error";
  }
  // The name is in memory allocated by the tool interface, so it is copied before that memory is
  // released.
  std::string copy = name;
  const jvmtiError deallocated = jvmti_->Deallocate(reinterpret_cast<unsigned char*>(name));
  CHECK(deallocated == JVMTI_ERROR_NONE);
  return copy;
}

std::string JvmtiHelper::CompleteMessage(std::string_view message, jvmtiError error) {
  // A separate logging helper keeps a failed name lookup from throwing or from setting this
  // helper's own `failed_`. With error 21 and the message "GetClassMethods", the result is
  // "GetClassMethods: JVMTI_ERROR_INVALID_CLASS(21)".
  const std::string error_name = LoggingJvmtiHelper(jvmti_, core::LogSeverity::kError).GetErrorName(error);
  return core::StrCat(message, ": ", error_name, "(", static_cast<int>(error), ")");
}

ScopedJvmtiArray<jclass> JvmtiHelper::GetLoadedClasses() {
  ScopedJvmtiArray<jclass> classes(jvmti_);
  // The holder frees only the array. Its elements are JNI local references, which stay with the
  // caller.
  const jvmtiError err = jvmti_->GetLoadedClasses(classes.out_count(), classes.out_ptr());
  if (err != JVMTI_ERROR_NONE) {
    JvmtiFail("GetLoadedClasses", err);
    return ScopedJvmtiArray<jclass>(jvmti_);
  }
  const jint size = classes.size();
  CHECK(size >= 0);
  return classes;
}

ScopedJvmtiArray<jmethodID> JvmtiHelper::GetClassMethods(jclass clazz) {
  ScopedJvmtiArray<jmethodID> methods(jvmti_);
  // A class that is loaded but not yet prepared makes this call fail, so it is reported and yields
  // an empty holder.
  const jvmtiError err = jvmti_->GetClassMethods(clazz, methods.out_count(), methods.out_ptr());
  if (err != JVMTI_ERROR_NONE) {
    JvmtiFail("GetClassMethods", err, clazz);
    return ScopedJvmtiArray<jmethodID>(jvmti_);
  }
  const jint size = methods.size();
  CHECK(size >= 0);
  return methods;
}

ScopedJvmtiArray<unsigned char> JvmtiHelper::GetBytecodes(jmethodID method) {
  ScopedJvmtiArray<unsigned char> bytecodes(jvmti_);
  // Native methods have no bytecodes: the tool interface returns an error for them, which is
  // reported like any other failure.
  const jvmtiError err = jvmti_->GetBytecodes(method, bytecodes.out_count(), bytecodes.out_ptr());
  if (err != JVMTI_ERROR_NONE) {
    JvmtiFail("GetBytecodes", err, method);
    return ScopedJvmtiArray<unsigned char>(jvmti_);
  }
  const jint size = bytecodes.size();
  CHECK(size >= 0);
  return bytecodes;
}

ScopedJvmtiConstantPool JvmtiHelper::GetConstantPool(jclass clazz) {
  ScopedJvmtiConstantPool pool(jvmti_);
  // Two separate counts come back: the number of pool entries and the number of bytes. They must
  // not be swapped, since entries vary in size.
  const jvmtiError err = jvmti_->GetConstantPool(clazz, &pool.entry_count, pool.bytes.out_count(),
                                                 pool.bytes.out_ptr());
  if (err != JVMTI_ERROR_NONE) {
    JvmtiFail("GetConstantPool", err, clazz);
    // A fresh holder also guarantees a zero `entry_count`, whatever the failed call wrote.
    return ScopedJvmtiConstantPool(jvmti_);
  }
  const jint size = pool.bytes.size();
  CHECK(size >= 0);
  const jint entries = pool.entry_count;
  CHECK(entries >= 0);
  return pool;
}

void LoggingJvmtiHelper::ReportFailure(const char* message, jvmtiError error) {
  const std::string text = CompleteMessage(message, error);
  // Fatal severity is handled first and ends the process, so the wrong-phase downgrade below never
  // softens it.
  if (severity_ == static_cast<int>(core::LogSeverity::kFatal)) {
    if (quiet_) {
      core::log_internal::LogMessageQuietlyFatal(file_, line_) << text;
    } else {
      core::log_internal::LogMessageFatal(file_, line_) << text;
    }
  }
  // Quiet mode is accepted only together with fatal severity.
  CHECK(!quiet_);
  int severity = severity_;
  // Once the VM is ending every call fails with its wrong phase (a program's daemon threads may
  // still call in): no error of the caller's.
  if (error == JVMTI_ERROR_WRONG_PHASE) {
    // Taking the minimum can only lower the severity: an error becomes info, and info stays info.
    severity = std::min(severity, static_cast<int>(core::LogSeverity::kInfo));
  }
  core::log_internal::LogMessage(file_, line_, core::NormalizeLogSeverity(severity)) << text;
}

void ThrowingJvmtiHelper::ReportFailure(const char* message, jvmtiError error) {
  std::string text = CompleteMessage(message, error);
  const char* class_name =
      error == JVMTI_ERROR_OUT_OF_MEMORY ? kOomErrorClass : exception_class_;
  JNIEnv* env = jni_env();
  CHECK(env != nullptr);
  ScopedLocalRef<jclass> exception_class = MakeScopedLocalRef(env, env->FindClass(class_name));
  if (exception_class == nullptr) {
    core::StrAppend(&text, " : unexpected failure to find given exception class '", class_name,
                    "'");
    // The failed `FindClass` left its own exception pending. It must be cleared before JNI is
    // asked for the fallback class.
    env->ExceptionClear();
    exception_class.reset(env->FindClass(kInternalErrorClass));
    CHECK(exception_class != nullptr);
  }
  const std::string& msg = text;
  // `ThrowNew` only makes the exception pending; native code keeps running. Callers must check
  // `failed()` and return to Java before making JNI calls that don't allow a pending exception.
  CHECK(JNI_OK == env->ThrowNew(exception_class.get(), msg.c_str()));
}

}  // namespace java
}  // namespace util
