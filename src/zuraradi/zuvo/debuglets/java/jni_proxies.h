// Proxies of the Java classes that the debugger's native code calls (jni_proxy_table.inc lists
// them with their members). A proxy resolves its class and method ids once, when bound, and then
// offers one operation per Java constructor (NewObject) or method (named like it; an instance
// method takes its target first). Each operation makes exactly one JNI call and returns an
// ExceptionOr holding the result, or the Java exception that the call raised, taken and cleared:
// no exception is ever left pending, and none is logged here. A string argument that the JVM
// cannot create comes back as the call's exception, without calling Java.
//
// For each proxy P:
//   jniproxy::PClass        the interface: GetClass() (the bound class, a global reference the
//                           proxy owns) and the member operations;
//   jniproxy::P()           the bound proxy, or null while unbound;
//   jniproxy::BindP()       binds a JDK class (found by name); CleanupP() unbinds it;
//   jniproxy::BindPWithClassLoader(loader)
//                           binds a class of the debugger's Java side through `loader`; such a
//                           proxy stays bound for the life of the process.
// A failed bind writes "Failed to load Java class ..." and leaves the accessor as it was.
// Binding and cleanup happen before and after all use; a bound proxy may be called from any
// attached thread at once.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_PROXIES_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_PROXIES_H_

#include <jni.h>

#include <cstddef>
#include <string>

#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace jniproxy {

using zuraradi::zuvo::ExceptionOr;
using zuraradi::zuvo::JniLocalRef;

#define JNIPROXY_RESULT_OBJECT JniLocalRef
#define JNIPROXY_RESULT_BOOL jboolean
#define JNIPROXY_RESULT_VOID std::nullptr_t
#define JNIPROXY_RESULT_TEXT std::string
#define JNIPROXY_RESULT_BYTES std::string

#define JNIPROXY_BINDERS_JDK(P) \
  bool Bind##P();               \
  void Cleanup##P();
#define JNIPROXY_BINDERS_AGENT(P) bool Bind##P##WithClassLoader(jobject class_loader);

#define JNIPROXY_CLASS(P, lookup, name) \
  class P##Class {                      \
   public:                              \
    virtual ~P##Class() = default;      \
    virtual jclass GetClass() const = 0;
#define JNIPROXY_MEMBER(P, slot, kind, result, op, java_name, signature, visibility, params, \
                        args)                                                               \
  virtual ExceptionOr<JNIPROXY_RESULT_##result> op params = 0;
#define JNIPROXY_END(P, lookup) \
  }                             \
  ;                             \
  P##Class* P();                \
  JNIPROXY_BINDERS_##lookup(P)

#include "zuraradi/zuvo/debuglets/java/jni_proxy_table.inc"

#undef JNIPROXY_CLASS
#undef JNIPROXY_MEMBER
#undef JNIPROXY_END

}  // namespace jniproxy

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_PROXIES_H_
