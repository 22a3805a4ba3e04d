/*
 * Wraps JNI calls so that a failure ends in one virtual ReportFailure. A wrapper makes the call,
 * detects failure by a null result, a pending exception or a return code, and passes its arguments
 * to a handler that describes them in a message. JniFailWithException or FailWithCode then marks
 * the helper failed, takes the exception off the thread and reports: LoggingJniHelper writes a log
 * message, ThrowingJniHelper leaves a Java exception pending. The describers call Java themselves,
 * so they set a pending exception aside first and put it back before returning.
 */
#include "util/java/jni_helper.h"

#include <cstdarg>
#include <cstdint>

#include "core/log/check.h"
#include "core/log/internal/log_message.h"
#include "core/strings/str_cat.h"
#include "core/strings/str_format.h"

namespace util {
namespace java {
namespace {

constexpr char kOutOfMemoryError[] = "java/lang/OutOfMemoryError";
constexpr char kInternalError[] = "java/lang/InternalError";
constexpr char kToStringSignature[] = "()Ljava/lang/String;";

// Formats the address alone and never reads through it, so a null pointer can be printed too.
std::string HexPointer(const void* p) {
  return core::StrFormat("0x%x", reinterpret_cast<uintptr_t>(p));
}

// Reporting a failure makes JNI calls of its own (the class lookup that tells an out-of-memory
// error, the Java stack trace of the exception), and their failures are reported in turn. While
// the Java heap stays exhausted they fail every time: these mark the thread while it is inside one,
// so that a failure reported from within does the same calls no more.
thread_local bool tls_looking_up_error_class = false;
thread_local bool tls_describing_exception = false;

// Marks a section of the current thread. The destructor sets false instead of the earlier value,
// so a flag must not be raised twice in a nested way; both users test it before raising it.
class ScopedFlag {
 public:
  explicit ScopedFlag(bool* flag) : flag_(flag) { *flag_ = true; }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;
  ~ScopedFlag() { *flag_ = false; }

 private:
  bool* flag_;
};

}  // namespace

// The texts are literals, so the returned view stays valid. Codes outside the list share one text,
// which is why callers print the number beside it.
std::string_view JniErrorText(int code) {
  switch (code) {
    case JNI_OK: return "no error";
    case JNI_ERR: return "general JNI failure";
    case JNI_EDETACHED: return "thread detached from the VM";
    case JNI_EVERSION: return "JNI version error";
    case JNI_ENOMEM: return "not enough memory";
    case JNI_EEXIST: return "VM already created";
    case JNI_EINVAL: return "invalid arguments";
    default: return "unexpected error code";
  }
}

// For "GetJavaVM" and JNI_EDETACHED (-2) this gives "GetJavaVM: thread detached from the VM(-2)".
std::string JniHelper::CompleteMessage(std::string_view message, int error_code) {
  return core::StrCat(message, ": ", JniErrorText(error_code), "(", error_code, ")");
}

// ---- reporting ----

void JniHelper::JniFailWithException(std::string_view message) {
  failed_ = true;
  jthrowable exception = env_->ExceptionOccurred();
  // Callers must come here with an exception pending; failures known only by a return code go
  // through FailWithCode.
  CHECK(exception != nullptr);
  // JNI forbids most calls while an exception is pending, and the class lookup and the reporting
  // below make such calls.
  env_->ExceptionClear();
  int code = JNI_ERR;
  // A failure raised from inside this lookup skips it and keeps JNI_ERR, which ends the recursion.
  if (!tls_looking_up_error_class) {
    ScopedFlag looking_up(&tls_looking_up_error_class);
    // A lookup that fails (the heap that made the call fail may be full still) leaves the code
    // general: it is no failure of its own to report.
    IgnoreFailureJniHelper lookup(env_);
    ScopedLocalRef<jclass> oom = lookup.FindClass(kOutOfMemoryError);
    if (oom != nullptr && env_->IsInstanceOf(exception, oom.get())) code = JNI_ENOMEM;
  }
  ReportFailure(message, code, exception);
  // ReportFailure may have thrown the exception again; DeleteLocalRef is one of the few calls JNI
  // allows in that state.
  env_->DeleteLocalRef(exception);
}

// For functions that return a status. An exception may or may not be pending: if there is one it
// goes along with the report, but the given code is kept and not worked out from the exception's
// class.
void JniHelper::FailWithCode(std::string_view message, int code) {
  failed_ = true;
  jthrowable pending = env_->ExceptionOccurred();
  if (pending != nullptr) env_->ExceptionClear();
  ReportFailure(message, code, pending);
  if (pending != nullptr) env_->DeleteLocalRef(pending);
}

bool JniHelper::Throw(jthrowable throwable) {
  const jint result = env_->Throw(throwable);
  // On success the exception is now pending, so the caller must return to Java or clear it before
  // making further JNI calls.
  if (result == JNI_OK) return true;
  FailWithCode(core::StrCat("Throw(", ObjectToString(throwable), ")"), result);
  return false;
}

void JniHelper::HandleThrowNewFailure(jclass clazz, const char* message, jint code) {
  FailWithCode(core::StrCat("ThrowNew(jclass: ", GetSimpleName(clazz), ", ", message, ")"), code);
}

void LoggingJniHelper::ReportFailure(std::string_view message, int error_code,
                                     jthrowable exception) {
  std::string text = CompleteMessage(message, error_code);
  // The stack trace is fetched through Java calls, which is possible because both callers cleared
  // the exception before reporting.
  if (exception != nullptr) text.append("\n").append(PrintStackTraceToString(exception));
  // Only a severity of exactly kFatal takes the fatal path; other values are normalized before
  // logging.
  if (severity_ == static_cast<int>(core::LogSeverity::kFatal)) {
    if (quiet_) {
      core::log_internal::LogMessageQuietlyFatal(file_, line_) << text;
    } else {
      core::log_internal::LogMessageFatal(file_, line_) << text;
    }
  }
  // Quiet is meaningful only together with kFatal, so a quiet helper with another severity fails
  // this check.
  CHECK(!quiet_);
  core::log_internal::LogMessage(file_, line_, core::NormalizeLogSeverity(severity_)) << text;
}

// Prefers the original Java exception: when it can be thrown again, message and code are dropped.
// After a failed FindClass, for example, the Java caller sees the VM's own error and not
// exception_class_. A new exception is made only when there was none or rethrowing failed.
void ThrowingJniHelper::ReportFailure(std::string_view message, int error_code,
                                      jthrowable exception) {
  jint rethrow_result = JNI_OK;
  if (exception != nullptr) {
    rethrow_result = env_->Throw(exception);
    if (rethrow_result == JNI_OK) return;  // the Java exception itself propagates
  }
  std::string text = CompleteMessage(message, error_code);
  if (exception != nullptr) {
    core::StrAppend(&text, " : unexpected failure to throw given exception : ",
                    JniErrorText(rethrow_result), "(", rethrow_result, ")");
  }
  // Memory exhaustion keeps its own Java type, so callers can tell it from the configured class.
  const char* class_name = error_code == JNI_ENOMEM ? kOutOfMemoryError : exception_class_;
  ScopedLocalRef<jclass> exception_class = MakeScopedLocalRef(env_, env_->FindClass(class_name));
  if (exception_class == nullptr) {
    core::StrAppend(&text, " : unexpected failure to find given exception class '", class_name,
                    "'");
    // The failed lookup left its own exception pending, which has to go before another FindClass.
    // InternalError is the last resort: if that is not found either, the check ends the process.
    env_->ExceptionClear();
    exception_class.reset(env_->FindClass(kInternalError));
    CHECK(exception_class != nullptr);
  }
  const std::string& msg = text;
  // Success leaves the new exception pending for the Java caller to receive.
  CHECK(JNI_OK == env_->ThrowNew(exception_class.get(), msg.c_str()));
}

// ---- describers ----

jthrowable JniHelper::SaveAndClearException() {
  jthrowable saved = env_->ExceptionOccurred();
  if (saved != nullptr) env_->ExceptionClear();
  return saved;
}

void JniHelper::RestoreException(jthrowable saved) {
  if (saved == nullptr) return;
  // A fatal helper is used because losing the saved exception would hide the failure being
  // described.
  LoggingJniHelper(env_, core::LogSeverity::kFatal).Throw(saved);
  // The VM holds the pending exception itself, so the local reference is no longer needed.
  env_->DeleteLocalRef(saved);
}

std::string JniHelper::ObjectToString(jobject obj) {
  // IsSameObject with null also catches a weak global reference whose object has been collected.
  if (obj == nullptr || env_->IsSameObject(obj, nullptr)) return "<null>";
  jthrowable saved = SaveAndClearException();
  std::string result = "<failure to call Object.toString()>";
  {
    // A separate helper logs trouble met while describing, so this object's failed_ and
    // ReportFailure stay out of it. The inner block releases the local references before the saved
    // exception becomes pending again.
    LoggingJniHelper helper(env_, core::LogSeverity::kError);
    ScopedLocalRef<jclass> obj_clazz = MakeScopedLocalRef(env_, env_->GetObjectClass(obj));
    CHECK(obj_clazz != nullptr);
    jmethodID to_string = helper.GetMethodID(obj_clazz.get(), "toString", kToStringSignature);
    if (to_string != nullptr) {
      // Called directly: a failure here must not describe `obj` again.
      ScopedLocalRef<jobject> text =
          MakeScopedLocalRef(env_, env_->CallObjectMethod(obj, to_string));
      if (env_->ExceptionCheck()) {
        helper.JniFailWithException("CallObjectMethod(Object.toString())");
      } else if (text != nullptr) {
        // The characters are modified UTF-8, where U+0000 takes two nonzero bytes, so the copy
        // below is not cut short by an embedded NUL.
        const char* chars = env_->GetStringUTFChars(static_cast<jstring>(text.get()), nullptr);
        if (chars != nullptr) {
          result = chars;
          env_->ReleaseStringUTFChars(static_cast<jstring>(text.get()), chars);
        } else {
          // A null result comes with an out-of-memory exception. It is dropped and the text
          // prepared above is returned.
          env_->ExceptionClear();
        }
      } else {
        // Here toString() ran normally but returned null, which is different from failing.
        result = "null";
      }
    }
  }
  RestoreException(saved);
  return result;
}

// Asks Class.getSimpleName(), so java.lang.String is shown as "String" without its package. Any
// failing step leaves the fallback text.
std::string JniHelper::GetSimpleName(jclass clazz) {
  if (clazz == nullptr) return "<null>";
  jthrowable saved = SaveAndClearException();
  std::string result = "<failure to decode jclass>";
  {
    LoggingJniHelper helper(env_, core::LogSeverity::kError);
    ScopedLocalRef<jclass> class_class = helper.FindClass("java/lang/Class");
    jmethodID get_simple_name =
        class_class == nullptr
            ? nullptr
            : helper.GetMethodID(class_class.get(), "getSimpleName", kToStringSignature);
    if (get_simple_name != nullptr) {
      ScopedLocalRef<jobject> name = helper.CallObjectMethod(clazz, get_simple_name);
      // The name is a java.lang.String, whose toString() returns itself, so ObjectToString serves
      // to copy its characters.
      if (!helper.failed() && name != nullptr) result = ObjectToString(name.get());
    }
  }
  RestoreException(saved);
  return result;
}

std::string JniHelper::MethodToString(jclass clazz, jmethodID method, bool is_static) {
  if (clazz == nullptr) return "<null class>";
  if (method == nullptr) return "<null method>";
  jthrowable saved = SaveAndClearException();
  std::string result;
  ScopedLocalRef<jobject> reflected =
      MakeScopedLocalRef(env_, env_->ToReflectedMethod(clazz, method, is_static));
  if (reflected == nullptr) {
    // A null result has an exception pending, as JniFailWithException requires; that call also
    // clears it, so the saved one can be restored.
    LoggingJniHelper(env_, core::LogSeverity::kError).JniFailWithException("ToReflectedMethod");
    result = "<failure to decode jmethodID>";
  } else {
    result = ObjectToString(reflected.get());
  }
  RestoreException(saved);
  return result;
}

// Does in JNI what Java would write as throwable.printStackTrace(new PrintWriter(stringWriter)),
// then reads the writer's toString(). The throwable is only used, not deleted, and an exception
// pending on entry is pending again on return.
std::string JniHelper::PrintStackTraceToString(jthrowable throwable) {
  std::string result = "<unable to describe exception>";
  // A failure reported while a trace is being made would ask for another trace; the inner request
  // gets the fallback text at once.
  if (tls_describing_exception) return result;
  ScopedFlag describing(&tls_describing_exception);
  jthrowable saved = SaveAndClearException();
  {
    // A step that fails leaves the text "<unable to describe exception>" for the caller to use:
    // a report of each step would only repeat it (a main that ends on a heap still full met
    // three lookups that failed, each reported with the error-class lookup that failed too).
    IgnoreFailureJniHelper helper(env_);
    ScopedLocalRef<jclass> string_writer_class = helper.FindClass("java/io/StringWriter");
    ScopedLocalRef<jclass> print_writer_class = helper.FindClass("java/io/PrintWriter");
    ScopedLocalRef<jclass> throwable_class = helper.FindClass("java/lang/Throwable");
    // The three lookups share one check: a failed one has its exception cleared by the helper, so
    // the next may still run.
    if (!helper.failed()) {
      jmethodID string_writer_init = helper.GetMethodID(string_writer_class.get(), "<init>", "()V");
      jmethodID print_writer_init =
          helper.GetMethodID(print_writer_class.get(), "<init>", "(Ljava/io/Writer;)V");
      jmethodID print_stack_trace = helper.GetMethodID(throwable_class.get(), "printStackTrace",
                                                       "(Ljava/io/PrintWriter;)V");
      if (!helper.failed()) {
        ScopedLocalRef<jobject> string_writer =
            helper.NewObject(string_writer_class.get(), string_writer_init);
        // The second constructor needs the first object, so after a failure an empty reference
        // stands in and no call is made.
        ScopedLocalRef<jobject> print_writer =
            helper.failed() ? ScopedLocalRef<jobject>(nullptr, LocalRefDeleter(env_))
                            : helper.NewObject(print_writer_class.get(), print_writer_init,
                                               string_writer.get());
        if (!helper.failed()) {
          helper.CallVoidMethod(throwable, print_stack_trace, print_writer.get());
          // No flush is needed: a PrintWriter built directly on a StringWriter passes its
          // characters straight through.
          if (!helper.failed()) result = ObjectToString(string_writer.get());
        }
      }
    }
  }
  RestoreException(saved);
  return result;
}

// Returns the text and leaves the exception pending, whereas JNI's own ExceptionDescribe prints it
// and clears it.
std::string JniHelper::ExceptionDescribe() {
  jthrowable pending = env_->ExceptionOccurred();
  if (pending == nullptr) {
    return "<JniHelper::ExceptionDescribe called with no pending exception>";
  }
  env_->ExceptionClear();
  std::string text = PrintStackTraceToString(pending);
  // Also deletes the local reference obtained at the top.
  RestoreException(pending);
  return text;
}

// ---- failure handlers ----

void JniHelper::HandleFindClassFailure(const char* name) {
  JniFailWithException(core::StrCat("FindClass(", name, ")"));
}

void JniHelper::HandleGetFieldOrMethodIDFailure(std::string_view operation, jclass clazz,
                                                const char* name, const char* signature) {
  // The message is built before JniFailWithException runs, while the exception is still pending.
  // That works because GetSimpleName saves and restores it, and the other handlers depend on their
  // describers in the same way.
  JniFailWithException(core::StrCat(operation, "(jclass: ", GetSimpleName(clazz), ", ", name, ", ",
                                    signature, ")"));
}

void JniHelper::HandleNewObjectCommonFailure(std::string_view operation, jclass clazz,
                                             jmethodID method) {
  // Constructors are not static, hence the false given to MethodToString.
  JniFailWithException(core::StrCat(operation, "(jclass: ", GetSimpleName(clazz), ", method: ",
                                    MethodToString(clazz, method, false), ")"));
}

void JniHelper::HandleCallMethodFailure(std::string_view operation, jobject obj, jmethodID method) {
  // GetObjectClass may not be called with an exception pending, so it is set aside just for that
  // call. A null `obj` gives a null class, and the method is then shown as "<null class>".
  jthrowable saved = SaveAndClearException();
  ScopedLocalRef<jclass> clazz = MakeScopedLocalRef(
      env_, obj == nullptr ? static_cast<jclass>(nullptr) : env_->GetObjectClass(obj));
  RestoreException(saved);
  JniFailWithException(core::StrCat(operation, "(jobject: ", ObjectToString(obj), ", method: ",
                                    MethodToString(clazz.get(), method, false), ")"));
}

void JniHelper::HandleCallStaticMethodFailure(std::string_view operation, jclass clazz,
                                              jmethodID method) {
  JniFailWithException(core::StrCat(operation, "(jclass: ", GetSimpleName(clazz), ", method: ",
                                    MethodToString(clazz, method, true), ")"));
}

void JniHelper::HandleNewStringUTFFailure(const char* utf) {
  // The string is identified by address only; its contents do not appear in the message.
  JniFailWithException(core::StrCat("NewStringUTF(", HexPointer(utf), ")"));
}

void JniHelper::HandleNewObjectArrayFailure(jsize length, jclass element_class, jobject initial) {
  // Three null strings would read "NewObjectArray(3, jclass: String, jobject: <null>)".
  JniFailWithException(core::StrCat("NewObjectArray(", length, ", jclass: ",
                                    GetSimpleName(element_class), ", jobject: ",
                                    ObjectToString(initial), ")"));
}

void JniHelper::HandleSetObjectArrayElementFailure(jobjectArray array, jsize index,
                                                   jobject value) {
  JniFailWithException(core::StrCat("SetObjectArrayElement(jobjectArray: ", ObjectToString(array),
                                    ", ", index, ", jobject: ", ObjectToString(value), ")"));
}

void JniHelper::HandleNewPrimitiveArrayFailure(std::string_view operation, jsize length) {
  JniFailWithException(core::StrCat(operation, "(", length, ")"));
}

void JniHelper::HandleArrayRegionFailure(std::string_view operation, jarray array, jsize start,
                                         jsize length, const void* buffer) {
  JniFailWithException(core::StrCat(operation, "(array: ", ObjectToString(array), ", ", start, ", ",
                                    length, ", ", HexPointer(buffer), ")"));
}

// ---- wrappers ----

ScopedLocalRef<jclass> JniHelper::FindClass(const char* name) {
  ScopedLocalRef<jclass> result = MakeScopedLocalRef(env_, env_->FindClass(name));
  // Returns an empty reference after the failure has been handled. Callers test it or failed();
  // whether an exception is then pending depends on the helper's ReportFailure.
  if (result == nullptr) HandleFindClassFailure(name);
  return result;
}

// A method ID is not a reference and is not released; it stays valid until its class is unloaded.
// Null means failure.
jmethodID JniHelper::GetMethodID(jclass clazz, const char* name, const char* signature) {
  jmethodID id = env_->GetMethodID(clazz, name, signature);
  if (id == nullptr) HandleGetFieldOrMethodIDFailure("GetMethodID", clazz, name, signature);
  return id;
}

// Kept apart from GetMethodID because JNI looks up static and instance methods by different
// functions, and the IDs are not interchangeable.
jmethodID JniHelper::GetStaticMethodID(jclass clazz, const char* name, const char* signature) {
  jmethodID id = env_->GetStaticMethodID(clazz, name, signature);
  if (id == nullptr) HandleGetFieldOrMethodIDFailure("GetStaticMethodID", clazz, name, signature);
  return id;
}

jfieldID JniHelper::GetFieldID(jclass clazz, const char* name, const char* signature) {
  jfieldID id = env_->GetFieldID(clazz, name, signature);
  if (id == nullptr) HandleGetFieldOrMethodIDFailure("GetFieldID", clazz, name, signature);
  return id;
}

ScopedLocalRef<jobject> JniHelper::NewObject(jclass clazz, jmethodID constructor, ...) {
  va_list args;
  va_start(args, constructor);
  ScopedLocalRef<jobject> result =
      MakeScopedLocalRef(env_, env_->NewObjectV(clazz, constructor, args));
  va_end(args);
  // A constructor that throws yields null as well, so this one test covers both failed allocation
  // and an exception from Java code.
  if (result == nullptr) HandleNewObjectCommonFailure("NewObject", clazz, constructor);
  return result;
}

ScopedLocalRef<jobject> JniHelper::CallObjectMethod(jobject obj, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  ScopedLocalRef<jobject> result =
      MakeScopedLocalRef(env_, env_->CallObjectMethodV(obj, method, args));
  va_end(args);
  // Null is a legitimate return value of a Java method, so only a pending exception tells a
  // failure; callers that need to know the difference ask failed().
  if (env_->ExceptionCheck()) HandleCallMethodFailure("CallObjectMethod", obj, method);
  return result;
}

ScopedLocalRef<jobject> JniHelper::CallStaticObjectMethod(jclass clazz, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  ScopedLocalRef<jobject> result =
      MakeScopedLocalRef(env_, env_->CallStaticObjectMethodV(clazz, method, args));
  va_end(args);
  if (env_->ExceptionCheck()) {
    HandleCallStaticMethodFailure("CallStaticObjectMethod", clazz, method);
  }
  return result;
}

void JniHelper::CallVoidMethod(jobject obj, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  env_->CallVoidMethodV(obj, method, args);
  va_end(args);
  // With no result to inspect, the pending exception is the only sign that the method threw.
  if (env_->ExceptionCheck()) HandleCallMethodFailure("CallVoidMethod", obj, method);
}

void JniHelper::CallStaticVoidMethod(jclass clazz, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  env_->CallStaticVoidMethodV(clazz, method, args);
  va_end(args);
  if (env_->ExceptionCheck()) HandleCallStaticMethodFailure("CallStaticVoidMethod", clazz, method);
}

jboolean JniHelper::CallBooleanMethod(jobject obj, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  const jboolean result = env_->CallBooleanMethodV(obj, method, args);
  va_end(args);
  if (env_->ExceptionCheck()) HandleCallMethodFailure("CallBooleanMethod", obj, method);
  // After an exception this value means nothing; failed() must be consulted before it is trusted.
  return result;
}

jboolean JniHelper::CallStaticBooleanMethod(jclass clazz, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  const jboolean result = env_->CallStaticBooleanMethodV(clazz, method, args);
  va_end(args);
  if (env_->ExceptionCheck()) {
    HandleCallStaticMethodFailure("CallStaticBooleanMethod", clazz, method);
  }
  return result;
}

// JNI expects NUL-terminated modified UTF-8, which differs from standard UTF-8 for U+0000 and for
// characters beyond U+FFFF.
ScopedLocalRef<jstring> JniHelper::NewStringUTF(const char* utf) {
  ScopedLocalRef<jstring> result = MakeScopedLocalRef(env_, env_->NewStringUTF(utf));
  if (result == nullptr) HandleNewStringUTFFailure(utf);
  return result;
}

// Every element starts as `initial`, which may be null.
ScopedLocalRef<jobjectArray> JniHelper::NewObjectArray(jsize length, jclass element_class,
                                                       jobject initial) {
  ScopedLocalRef<jobjectArray> result =
      MakeScopedLocalRef(env_, env_->NewObjectArray(length, element_class, initial));
  if (result == nullptr) HandleNewObjectArrayFailure(length, element_class, initial);
  return result;
}

void JniHelper::SetObjectArrayElement(jobjectArray array, jsize index, jobject value) {
  env_->SetObjectArrayElement(array, index, value);
  // The store throws when the index is out of bounds or the value does not fit the array's element
  // type.
  if (env_->ExceptionCheck()) HandleSetObjectArrayElementFailure(array, index, value);
}

// The elements start at zero, as in Java. The same holds for the byte and long arrays below.
ScopedLocalRef<jintArray> JniHelper::NewIntArray(jsize length) {
  ScopedLocalRef<jintArray> result = MakeScopedLocalRef(env_, env_->NewIntArray(length));
  if (result == nullptr) HandleNewPrimitiveArrayFailure("NewIntArray", length);
  return result;
}

ScopedLocalRef<jbyteArray> JniHelper::NewByteArray(jsize length) {
  ScopedLocalRef<jbyteArray> result = MakeScopedLocalRef(env_, env_->NewByteArray(length));
  if (result == nullptr) HandleNewPrimitiveArrayFailure("NewByteArray", length);
  return result;
}

ScopedLocalRef<jlongArray> JniHelper::NewLongArray(jsize length) {
  ScopedLocalRef<jlongArray> result = MakeScopedLocalRef(env_, env_->NewLongArray(length));
  if (result == nullptr) HandleNewPrimitiveArrayFailure("NewLongArray", length);
  return result;
}

// Copies elements into the caller's `buffer`, which must have room for `length` of them. The VM
// checks only the Java side: start 2 and length 3 need an array of at least 5 elements, otherwise
// it throws and the handler runs.
void JniHelper::GetLongArrayRegion(jlongArray array, jsize start, jsize length, jlong* buffer) {
  env_->GetLongArrayRegion(array, start, length, buffer);
  if (env_->ExceptionCheck()) {
    HandleArrayRegionFailure("GetLongArrayRegion", array, start, length, buffer);
  }
}

// Copies from `buffer` into the Java array, under the same range check as reading; the array keeps
// no pointer to `buffer`.
void JniHelper::SetLongArrayRegion(jlongArray array, jsize start, jsize length,
                                   const jlong* buffer) {
  env_->SetLongArrayRegion(array, start, length, buffer);
  if (env_->ExceptionCheck()) {
    HandleArrayRegionFailure("SetLongArrayRegion", array, start, length, buffer);
  }
}

void JniHelper::SetByteArrayRegion(jbyteArray array, jsize start, jsize length,
                                   const jbyte* buffer) {
  env_->SetByteArrayRegion(array, start, length, buffer);
  if (env_->ExceptionCheck()) {
    HandleArrayRegionFailure("SetByteArrayRegion", array, start, length, buffer);
  }
}

void JniHelper::GetIntArrayRegion(jintArray array, jsize start, jsize length, jint* buffer) {
  env_->GetIntArrayRegion(array, start, length, buffer);
  if (env_->ExceptionCheck()) {
    HandleArrayRegionFailure("GetIntArrayRegion", array, start, length, buffer);
  }
}

void JniHelper::SetIntArrayRegion(jintArray array, jsize start, jsize length, const jint* buffer) {
  env_->SetIntArrayRegion(array, start, length, buffer);
  if (env_->ExceptionCheck()) {
    HandleArrayRegionFailure("SetIntArrayRegion", array, start, length, buffer);
  }
}

void JniHelper::ThrowNew(jclass clazz, const char* message) {
  const jint result = env_->ThrowNew(clazz, message);
  // Success leaves the new exception pending and does not mark the helper as failed; only a
  // nonzero status is reported.
  if (result != JNI_OK) HandleThrowNewFailure(clazz, message, result);
}

// Builds a java.lang.Thread object with the given name through plain JNI, without a helper and
// without reporting. The thread is not started. The result is a local reference that the caller
// owns, or null on failure.
jobject NewNamedThread(JNIEnv* env, const char* name) {
  jobject thread = nullptr;
  jclass thread_class = env->FindClass("java/lang/Thread");
  jstring thread_name = env->NewStringUTF(name);
  if (thread_class != nullptr && thread_name != nullptr) {
    const jmethodID init = env->GetMethodID(thread_class, "<init>", "(Ljava/lang/String;)V");
    if (init != nullptr) thread = env->NewObject(thread_class, init, thread_name);
  }
  // The temporaries are released before the exception is looked at, which JNI permits. Doing it by
  // hand matters on a native thread, where local references otherwise last until it detaches.
  if (thread_name != nullptr) env->DeleteLocalRef(thread_name);
  if (thread_class != nullptr) env->DeleteLocalRef(thread_class);
  // A failure is signalled by null alone, so the caller does not inherit a pending exception.
  if (thread == nullptr && env->ExceptionCheck()) env->ExceptionClear();
  return thread;
}

}  // namespace java
}  // namespace util
