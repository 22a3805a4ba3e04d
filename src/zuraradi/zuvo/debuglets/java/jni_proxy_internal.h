// The machinery behind the proxies of jni_proxies.h: the description of each proxied class and
// its members, the binding steps, and the one-call invocation that every member operation uses.
// Only jni_proxies.cc and tests use it.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_PROXY_INTERNAL_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_PROXY_INTERNAL_H_

#include <jni.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace jniproxy::internal {

using zuraradi::zuvo::ExceptionOr;
using zuraradi::zuvo::jni;
using zuraradi::zuvo::JniLocalRef;

enum class MemberKind { kConstructor, kStatic, kInstance };

struct MemberInfo {
  MemberKind kind;
  const char* java_name;   // "<init>" for constructors
  const char* signature;   // JNI form
  const char* visibility;  // "public", "protected" or "private"
};

struct ProxyInfo {
  const char* proxy_name;  // "Map_Entry"
  const char* class_name;  // dotted binary name, "java.util.Map$Entry"
  bool jdk;                // found with FindClass; otherwise through a class loader
  const MemberInfo* members;
  size_t member_count;
};

// Every proxy, in binding order.
std::span<const ProxyInfo* const> AllProxies();
// The proxy named `proxy_name`, or null.
const ProxyInfo* FindProxy(std::string_view proxy_name);

// The Java parameter types of a JNI method signature, joined by commas: "(IF)V" gives
// "int,float", "(Ljava/lang/String;[B)V" "java.lang.String,byte[]".
std::string JavaParameterTypes(const char* signature);

// Finds the class of `info` (JDK classes by name, the others through `class_loader`) into
// `klass`; false after "Failed to load Java class <name>".
bool FindProxyClass(const ProxyInfo& info, jobject class_loader, zuraradi::zuvo::JavaClass* klass);
// Looks up the members of `info` in `klass` into `ids`, slot by slot; the first one missing ends
// the lookup with "Failed to load Java class <name>, method <m> not found" (or ", constructor
// <visibility> <name>(<types>) not found") and false.
bool LookUpMembers(const ProxyInfo& info, const zuraradi::zuvo::JavaClass& klass, jmethodID* ids);

// Marks a std::string argument that Java takes as a byte array.
struct BytesArg {
  const std::string& bytes;
};

// Converts the arguments of one call to JNI values, in order, keeping the local references of the
// strings and byte arrays it makes. After a conversion fails (an exception is then pending) it
// converts nothing more.
class ArgumentConverter {
 public:
  jvalue Convert(jobject value) {
    jvalue v;
    v.l = value;
    return v;
  }
  jvalue Convert(jboolean value) {
    jvalue v;
    v.z = value;
    return v;
  }
  jvalue Convert(jint value) {
    jvalue v;
    v.i = value;
    return v;
  }
  jvalue Convert(jlong value) {
    jvalue v;
    v.j = value;
    return v;
  }
  jvalue Convert(jfloat value) {
    jvalue v;
    v.f = value;
    return v;
  }
  jvalue Convert(jdouble value) {
    jvalue v;
    v.d = value;
    return v;
  }
  jvalue Convert(const std::string& text);
  jvalue Convert(BytesArg bytes);

  bool failed() const { return failed_; }
  // Deletes the references made so far.
  void Release() { references_.clear(); }

 private:
  jvalue Keep(JniLocalRef reference);

  bool failed_ = false;
  std::vector<JniLocalRef> references_;
};

// What a call yields, by result kind: the raw JNI result, and the value made of it once no
// exception is pending (a returned string or byte array is converted, null reading as "", and its
// local reference deleted).
struct ObjectResult {
  using Raw = JniLocalRef;
  using Type = JniLocalRef;
  static Type Finish(Raw raw) { return raw; }
};
struct BoolResult {
  using Raw = jboolean;
  using Type = jboolean;
  static Type Finish(Raw raw) { return raw; }
};
struct VoidResult {
  using Raw = std::nullptr_t;
  using Type = std::nullptr_t;
  static Type Finish(Raw) { return nullptr; }
};
struct TextResult {
  using Raw = JniLocalRef;
  using Type = std::string;
  static Type Finish(Raw raw) { return zuraradi::zuvo::JniToNativeString(raw.get()); }
};
struct BytesResult {
  using Raw = JniLocalRef;
  using Type = std::string;
  static Type Finish(Raw raw) { return zuraradi::zuvo::JniToNativeBlob(raw.get()); }
};

// The JNI call of a member of kind `kind` with the raw result type `Raw`; `target` is the class
// for constructors and static methods, the object otherwise.
template <MemberKind kind, typename Raw>
Raw CallJava(JNIEnv* env, jobject target, jmethodID method, const jvalue* args);

// Takes and clears a pending exception (the result of a failed call).
JniLocalRef TakePendingException();

template <MemberKind kind, typename Result, typename... Args>
ExceptionOr<typename Result::Type> Invoke(const char* call_name, jmethodID method, jobject target,
                                          const Args&... args) {
  using Value = typename Result::Type;
  JNIEnv* env = jni();
  ArgumentConverter converter;
  // Braced initialisation converts the arguments from left to right.
  std::array<jvalue, sizeof...(Args)> values{converter.Convert(args)...};
  if (converter.failed()) {
    converter.Release();
    return ExceptionOr<Value>(call_name, TakePendingException(), Value{});
  }
  typename Result::Raw raw =
      CallJava<kind, typename Result::Raw>(env, target, method, values.data());
  converter.Release();
  if (env->ExceptionCheck()) {
    // A returned object goes with `raw`, after the exception is taken.
    return ExceptionOr<Value>(call_name, TakePendingException(), Value{});
  }
  return ExceptionOr<Value>(call_name, nullptr, Result::Finish(std::move(raw)));
}

}  // namespace jniproxy::internal

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_PROXY_INTERNAL_H_
