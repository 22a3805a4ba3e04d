// The debugger's JNI toolbox: conversions between native strings, blobs and string lists and their
// Java counterparts, owned local references, JVMTI queries of classes, enum constants, JavaClass
// (the owner of a global class reference with method lookup), and the detection, logging and
// clearing of pending Java exceptions. ExceptionOr is the result of one call into Java made
// through a proxy class: the value, or the Java exception the call raised, already taken and
// cleared.
//
// Every function takes the calling thread's JNIEnv from jni() and the JVMTI environment from
// jvmti(), and must run on a thread attached to the JVM. No function ends the process: failures
// are ERROR log lines and a null, false or empty result. The lookups (JavaClass, JniGetEnumValue,
// JniToJavaStringArray) leave no Java exception pending; the plain conversions do not look for
// one, their callers do.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_UTILS_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_UTILS_H_

#include <jni.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "util/java/modified_utf8.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

// Deletes a non-null local reference through jni().
struct JniLocalRefDeleter {
  void operator()(jobject ref) const {
    if (ref != nullptr) jni()->DeleteLocalRef(ref);
  }
};

// An owned JNI local reference.
using JniLocalRef = std::unique_ptr<_jobject, JniLocalRefDeleter>;

// The throwable's stack trace as printStackTrace prints it, or "<bad exception object>" when any
// step raises or yields null (or the JDK proxies are not bound). `exception` is a non-null
// Throwable.
std::string FormatException(jobject exception);

template <typename T>
class ExceptionOr {
 public:
  // `method_name` ("Class.method", may be null) names the call in log lines; it must outlive this.
  ExceptionOr(const char* method_name, JniLocalRef exception, T data)
      : method_name_(method_name), exception_(std::move(exception)), data_(std::move(data)) {}

  const char* method_name() const { return method_name_; }
  bool HasException() const { return exception_ != nullptr; }
  jobject GetException() const { return exception_.get(); }
  // Moves the exception out to the caller.
  JniLocalRef ReleaseException() { return std::move(exception_); }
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

// What JniCatchException took. All fields are empty when nothing was pending.
struct JniCaughtException {
  bool present = false;
  JniLocalRef exception;        // the Throwable
  JniLocalRef exception_class;  // its class
  std::string class_signature;  // "Ljava/lang/Foo;", empty when unknown
  std::string message;          // toString() of the exception, when asked for and obtained
};

// Holds one global reference to a class (or nothing). Every lookup releases the held reference
// first; destruction releases it too, so a JavaClass must go while the JVM still takes JNI calls.
// Bound once, then read-only: any thread may use the bound class and look up methods.
class JavaClass {
 public:
  JavaClass() = default;
  JavaClass(const JavaClass&) = delete;
  JavaClass& operator=(const JavaClass&) = delete;
  ~JavaClass() { ReleaseRef(); }

  // The held class (a global reference), or null.
  jclass get() const { return class_; }

  // Finds the class by its slash-separated name ("java/lang/String") with JNI FindClass.
  bool FindWithJNI(const char* internal_name);
  // Keeps a new global reference to `cls`.
  bool Assign(jclass cls);
  // Loads the class of dotted binary name `binary_name` ("com.example.Outer$Inner") through
  // `class_loader`'s loadClass.
  bool LoadWithClassLoader(jobject class_loader, const char* binary_name);
  void ReleaseRef();

  // Method ids; null (logged) when no class is held, the method is missing (one line: "Instance
  // method <name> not found, signature: <signature>") or the lookup raised another exception.
  jmethodID GetInstanceMethod(const char* name, const char* signature) const;
  jmethodID GetInstanceMethod(const std::string& name, const std::string& signature) const {
    return GetInstanceMethod(name.c_str(), signature.c_str());
  }
  jmethodID GetStaticMethod(const char* name, const char* signature) const;
  jmethodID GetStaticMethod(const std::string& name, const std::string& signature) const {
    return GetStaticMethod(name.c_str(), signature.c_str());
  }
  jmethodID GetConstructor(const char* signature) const {
    return GetInstanceMethod("<init>", signature);
  }

 private:
  jclass class_ = nullptr;
};

// Java strings to native text: the modified-UTF-8 bytes (U+0000 as C0 80, a supplementary
// character as two three-byte surrogates); "" for null or when the characters are unavailable.
std::string JniToNativeString(jobject string);
// Native UTF-8 text to a new Java string. The text is re-encoded to the modified UTF-8 that JNI
// takes: U+0000 becomes C0 80, a four-byte sequence a surrogate pair, a byte that starts no valid
// sequence U+FFFD; modified-UTF-8 input (C0 80, encoded surrogates) passes unchanged. Null when
// the JVM cannot create the string (its exception is then pending).
JniLocalRef JniToJavaString(std::string_view text);
// Between the JVM's modified UTF-8 (JNI's string functions, JVMTI's names) and standard UTF-8, as
// JNI takes text and as a message's text fields must be (util/java/modified_utf8.h).
using util::java::AppendModifiedUtf8AsUtf8;
using util::java::ModifiedUtf8ToUtf8;
using util::java::Utf8ToModifiedUtf8;
// A new Java byte array holding exactly the bytes of `bytes`; null (logged) when it cannot be
// allocated.
JniLocalRef JniToByteArray(std::string_view bytes);
// The bytes of a Java byte array, zero bytes included; "" for null.
std::string JniToNativeBlob(jobject byte_array);
// The elements of a Java String[]; a null element reads as "", a null array as an empty vector.
std::vector<std::string> JniToNativeStringArray(jobject string_array);
// A new Java String[] of the texts (each converted as by JniToJavaString); null on failure.
JniLocalRef JniToJavaStringArray(const std::vector<std::string>& texts);

JniLocalRef JniNewLocalRef(jobject object);
// A new global reference (the caller deletes it with DeleteGlobalRef); null for null.
jobject JniNewGlobalRef(jobject object);
JniLocalRef GetObjectClass(jobject object);
// The class that declares `method`, or null (logged).
JniLocalRef GetMethodDeclaringClass(jmethodID method);
// The JNI signature of a class ("Ljava/lang/String;"); "" for null or on a JVMTI error (logged).
std::string GetClassSignature(jobject cls);
// The JNI signature of the object's class; "" for null.
std::string GetObjectClassSignature(jobject object);
// The enum constant `name` of `enum_class`, or null (logged).
JniLocalRef JniGetEnumValue(jclass enum_class, const char* name);

// Takes and clears the pending exception, if any, with its class signature and, when
// `fetch_message`, its toString() text.
JniCaughtException JniCatchException(bool fetch_message);
// True when no exception was pending; otherwise logs "Java exception <signature> thrown at
// <label>: <message>", clears it and returns false.
bool JniCheckNoException(const char* label);
// Leaves a new exception of `class_name` (a JNI class name) pending with `message` (UTF-8), for a
// native to return to Java; when the class cannot be found, FindClass's own exception is pending.
void JniThrowNew(JNIEnv* env, const char* class_name, const std::string& message);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_UTILS_H_
