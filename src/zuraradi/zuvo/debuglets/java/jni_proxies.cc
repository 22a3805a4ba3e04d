/*
 * Builds the proxies by expanding one table three times: into constant descriptions of each class
 * and its members, into the list of those descriptions, and into the implementation classes with
 * their accessors and binders. Binding has a new object find its class and look up its method ids,
 * and only a fully bound object is published in the proxy's atomic pointer. An operation hands
 * internal::Invoke its bound method id, its target and its arguments. The CallJava specializations
 * each make the JNI call for one pair of member kind and result type, while ArgumentConverter
 * creates the Java objects for native strings and bytes.
 */
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"

#include <atomic>
#include <iterator>
#include <memory>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxy_internal.h"

namespace jniproxy {

namespace internal {

using zuraradi::zuvo::JavaClass;

// The returned jvalue does not own its object. The owning reference moves into references_, so the
// raw pointer stays valid while the converter lives. A null reference marks the whole conversion
// as failed, and the jvalue then holds null.
jvalue ArgumentConverter::Keep(JniLocalRef reference) {
  jvalue v;
  v.l = reference.get();
  if (reference == nullptr) {
    failed_ = true;
  } else {
    references_.push_back(std::move(reference));
  }
  return v;
}

jvalue ArgumentConverter::Convert(const std::string& text) {
  // After one failure no further Java object is created, because JNI permits few calls while an
  // exception is pending. The remaining arguments become null.
  if (failed_) return Convert(jobject{nullptr});
  return Keep(zuraradi::zuvo::JniToJavaString(text));
}

jvalue ArgumentConverter::Convert(BytesArg bytes) {
  if (failed_) return Convert(jobject{nullptr});
  return Keep(zuraradi::zuvo::JniToByteArray(bytes.bytes));
}

// ExceptionOccurred must come before ExceptionClear, which would otherwise discard the exception.
// The local reference keeps the object alive after the clear. With nothing pending the result is
// null.
JniLocalRef TakePendingException() {
  JNIEnv* env = jni();
  JniLocalRef exception(env->ExceptionOccurred());
  env->ExceptionClear();
  return exception;
}

template <>
JniLocalRef CallJava<MemberKind::kConstructor, JniLocalRef>(JNIEnv* env, jobject target,
                                                            jmethodID method,
                                                            const jvalue* args) {
  return JniLocalRef(env->NewObjectA(static_cast<jclass>(target), method, args));
}

template <>
JniLocalRef CallJava<MemberKind::kStatic, JniLocalRef>(JNIEnv* env, jobject target,
                                                       jmethodID method, const jvalue* args) {
  // Null can mean that Java returned null or that it threw, so the value alone does not tell the
  // two apart.
  return JniLocalRef(env->CallStaticObjectMethodA(static_cast<jclass>(target), method, args));
}

template <>
JniLocalRef CallJava<MemberKind::kInstance, JniLocalRef>(JNIEnv* env, jobject target,
                                                         jmethodID method, const jvalue* args) {
  // Dispatch is virtual: a method id looked up in a base class or interface runs the override of
  // the target's own class.
  return JniLocalRef(env->CallObjectMethodA(target, method, args));
}

template <>
jboolean CallJava<MemberKind::kStatic, jboolean>(JNIEnv* env, jobject target, jmethodID method,
                                                 const jvalue* args) {
  // If the method throws, the returned value has no meaning; only the pending exception shows the
  // failure.
  return env->CallStaticBooleanMethodA(static_cast<jclass>(target), method, args);
}

template <>
jboolean CallJava<MemberKind::kInstance, jboolean>(JNIEnv* env, jobject target,
                                                   jmethodID method, const jvalue* args) {
  return env->CallBooleanMethodA(target, method, args);
}

template <>
std::nullptr_t CallJava<MemberKind::kStatic, std::nullptr_t>(JNIEnv* env, jobject target,
                                                             jmethodID method,
                                                             const jvalue* args) {
  // A void method yields nullptr so that its result can be carried like that of the other kinds.
  env->CallStaticVoidMethodA(static_cast<jclass>(target), method, args);
  return nullptr;
}

template <>
std::nullptr_t CallJava<MemberKind::kInstance, std::nullptr_t>(JNIEnv* env, jobject target,
                                                               jmethodID method,
                                                               const jvalue* args) {
  env->CallVoidMethodA(target, method, args);
  return nullptr;
}

// Turns the parameter part of a JNI signature into Java source names for log messages, ignoring
// the return type. For example, "([ILjava/lang/String;)V" gives "int[],java.lang.String", and
// "()V" gives an empty string.
std::string JavaParameterTypes(const char* signature) {
  static constexpr struct {
    char code;
    const char* name;
  } kPrimitiveTypeNames[] = {{'Z', "boolean"}, {'B', "byte"}, {'C', "char"},
                             {'S', "short"},   {'I', "int"},  {'J', "long"},
                             {'F', "float"},   {'D', "double"}};
  std::string result;
  const char* p = signature;
  if (*p == '(') ++p;
  while (*p != '\0' && *p != ')') {
    int dimensions = 0;
    // The brackets come before the element type in a signature but after it in Java, so they are
    // counted here and appended once the type is known.
    while (*p == '[') {
      ++dimensions;
      ++p;
    }
    std::string type;
    if (*p == 'L') {
      for (++p; *p != '\0' && *p != ';'; ++p) type.push_back(*p == '/' ? '.' : *p);
      if (*p == ';') ++p;
    } else {
      for (const auto& primitive : kPrimitiveTypeNames) {
        if (primitive.code == *p) type = primitive.name;
      }
      // Steps over one code even if it matched no primitive, so the loop always advances, yet
      // never moves past the terminator.
      if (*p != '\0') ++p;
    }
    for (int i = 0; i < dimensions; ++i) type += "[]";
    if (!result.empty()) result += ',';
    result += type;
  }
  return result;
}

bool FindProxyClass(const ProxyInfo& info, jobject class_loader, JavaClass* klass) {
  bool found;
  if (info.jdk) {
    // JNI's FindClass wants slashes where the table has dots: "java.util.HashMap" becomes
    // "java/util/HashMap". The class loader is not used on this path.
    std::string internal_name = info.class_name;
    for (char& c : internal_name) {
      if (c == '.') c = '/';
    }
    found = klass->FindWithJNI(internal_name.c_str());
  } else {
    found = klass->LoadWithClassLoader(class_loader, info.class_name);
  }
  if (!found) LOG(ERROR) << "Failed to load Java class " << info.class_name;
  return found;
}

// Writes the id of member i to ids[i], so the array needs room for member_count entries. The
// lookup stops at the first missing member, leaving the later entries untouched. Operations index
// the same array by their slot, so the slots in the table must follow the order of its members.
bool LookUpMembers(const ProxyInfo& info, const JavaClass& klass, jmethodID* ids) {
  for (size_t i = 0; i < info.member_count; ++i) {
    const MemberInfo& member = info.members[i];
    ids[i] = member.kind == MemberKind::kStatic
                 ? klass.GetStaticMethod(member.java_name, member.signature)
                 : klass.GetInstanceMethod(member.java_name, member.signature);
    if (ids[i] != nullptr) continue;
    // Constructors are looked up like instance methods, under the name "<init>". Their message
    // spells out visibility and parameter types instead, since that name would not tell one
    // constructor from another.
    if (member.kind == MemberKind::kConstructor) {
      LOG(ERROR) << "Failed to load Java class " << info.class_name << ", constructor "
                 << member.visibility << " " << info.class_name << "("
                 << JavaParameterTypes(member.signature) << ") not found";
    } else {
      LOG(ERROR) << "Failed to load Java class " << info.class_name << ", method "
                 << member.java_name << " not found";
    }
    return false;
  }
  return true;
}

// Each proxy's members (closed by an unused entry, so that no array is empty), then its
// description.
#define JNIPROXY_IS_JDK_JDK true
#define JNIPROXY_IS_JDK_AGENT false
#define JNIPROXY_KIND_CONSTRUCTOR MemberKind::kConstructor
#define JNIPROXY_KIND_STATIC MemberKind::kStatic
#define JNIPROXY_KIND_INSTANCE MemberKind::kInstance
// Opens an array that the member rows fill and JNIPROXY_END closes, so the table must keep each
// class's rows between the two.
#define JNIPROXY_CLASS(P, lookup, name)    \
  constexpr char k##P##ClassName[] = name; \
  constexpr MemberInfo k##P##Members[] = {
#define JNIPROXY_MEMBER(P, slot, kind, result, op, java_name, signature, visibility, params, \
                        args)                                                               \
  {JNIPROXY_KIND_##kind, java_name, signature, visibility},
// The closing entry is left out of the count: a class with two members has an array of three and a
// member_count of 2.
#define JNIPROXY_END(P, lookup)                                                         \
  { MemberKind::kConstructor, nullptr, nullptr, nullptr }                              \
  }                                                                                     \
  ;                                                                                     \
  constexpr ProxyInfo k##P##Info = {#P, k##P##ClassName, JNIPROXY_IS_JDK_##lookup,      \
                                    k##P##Members, std::size(k##P##Members) - 1};

#include "zuraradi/zuvo/debuglets/java/jni_proxy_table.inc"

#undef JNIPROXY_CLASS
#undef JNIPROXY_MEMBER
#undef JNIPROXY_END

// In this expansion only the class rows produce anything, which lists the descriptions in table
// order.
#define JNIPROXY_CLASS(P, lookup, name) &k##P##Info,
#define JNIPROXY_MEMBER(P, slot, kind, result, op, java_name, signature, visibility, params, args)
#define JNIPROXY_END(P, lookup)

constexpr const ProxyInfo* kAllProxies[] = {
#include "zuraradi/zuvo/debuglets/java/jni_proxy_table.inc"
};

#undef JNIPROXY_CLASS
#undef JNIPROXY_MEMBER
#undef JNIPROXY_END

std::span<const ProxyInfo* const> AllProxies() { return kAllProxies; }

// Matches the proxy's name, such as "HashMap", not the Java class name. An unknown name gives
// null.
const ProxyInfo* FindProxy(std::string_view proxy_name) {
  for (const ProxyInfo* info : kAllProxies) {
    if (proxy_name == info->proxy_name) return info;
  }
  return nullptr;
}

// Creates and binds a proxy implementation and installs it in `slot`, replacing (and deleting)
// what was there; nothing changes when the bind fails.
template <typename Impl>
bool InstallProxy(jobject class_loader, std::atomic<Impl*>* slot) {
  auto impl = std::make_unique<Impl>();
  if (!impl->Bind(class_loader)) return false;
  // The release half of the exchange pairs with the acquire load in the accessor, so a thread that
  // sees the new pointer also sees its class and ids. The old object is deleted at once, so no
  // thread may still be using it.
  delete slot->exchange(impl.release(), std::memory_order_acq_rel);
  return true;
}

}  // namespace internal

// The implementations, accessors, binders and cleanups.
#define JNIPROXY_TAG_OBJECT internal::ObjectResult
// The tags select how a result is read. Text and bytes both arrive as std::string, so the C++ type
// alone could not separate them.
#define JNIPROXY_TAG_BOOL internal::BoolResult
#define JNIPROXY_TAG_VOID internal::VoidResult
#define JNIPROXY_TAG_TEXT internal::TextResult
#define JNIPROXY_TAG_BYTES internal::BytesResult
// The call's target, then its arguments: the class for constructors and static methods; an
// instance method's first argument is its target object.
#define JNIPROXY_ARGS_CONSTRUCTOR(...) klass_.get() __VA_OPT__(, ) __VA_ARGS__
// __VA_OPT__ adds the comma only when arguments follow, so a call without any still expands
// correctly.
#define JNIPROXY_ARGS_STATIC(...) klass_.get() __VA_OPT__(, ) __VA_ARGS__
#define JNIPROXY_ARGS_INSTANCE(...) __VA_ARGS__

// The loader is null because JDK classes are found by name. Cleaning up twice is harmless: the
// second exchange returns null, and deleting null does nothing.
#define JNIPROXY_BIND_JDK(P)                                                                  \
  bool Bind##P() { return internal::InstallProxy<P##Impl>(nullptr, &g_##P##_proxy); }        \
  void Cleanup##P() { delete g_##P##_proxy.exchange(nullptr, std::memory_order_acq_rel); }
#define JNIPROXY_BIND_AGENT(P)                                                       \
  bool Bind##P##WithClassLoader(jobject class_loader) {                              \
    return internal::InstallProxy<P##Impl>(class_loader, &g_##P##_proxy);          \
  }

// The order inside Bind matters: the member lookup needs the class that the first step stores in
// klass_.
#define JNIPROXY_CLASS(P, lookup, name)                                                      \
  class P##Impl final : public P##Class {                                                    \
   public:                                                                                   \
    jclass GetClass() const override { return klass_.get(); }                                \
    bool Bind(jobject class_loader) {                                                        \
      return internal::FindProxyClass(internal::k##P##Info, class_loader, &klass_) &&        \
             internal::LookUpMembers(internal::k##P##Info, klass_, ids_);                    \
    }
// Adjacent literals join into the name reported with the result, such as "HashMap.<init>".
#define JNIPROXY_MEMBER(P, slot, kind, result, op, java_name, signature, visibility, params, \
                        args)                                                               \
  ExceptionOr<JNIPROXY_RESULT_##result> op params override {                                 \
    return internal::Invoke<internal::JNIPROXY_KIND_##kind, JNIPROXY_TAG_##result>(          \
        #P "." java_name, ids_[slot], JNIPROXY_ARGS_##kind args);                             \
  }
// ids_ has one entry more than there are members, so its size is never zero even for a class
// without any.
#define JNIPROXY_END(P, lookup)                                                         \
   private:                                                                             \
    zuraradi::zuvo::JavaClass klass_;                                                   \
    jmethodID ids_[std::size(internal::k##P##Members)] = {};                            \
  }                                                                                     \
  ;                                                                                     \
  std::atomic<P##Impl*> g_##P##_proxy{nullptr};                                         \
  P##Class* P() { return g_##P##_proxy.load(std::memory_order_acquire); }               \
  JNIPROXY_BIND_##lookup(P)

#include "zuraradi/zuvo/debuglets/java/jni_proxy_table.inc"

#undef JNIPROXY_CLASS
#undef JNIPROXY_MEMBER
#undef JNIPROXY_END

}  // namespace jniproxy
