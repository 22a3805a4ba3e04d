// JniMethodCaller: one direct call of a Java method through JNI, for calls the safe method caller
// lets run without interpretation. It is bound to a class and a method once, called once and
// destroyed, on the calling application thread. The JNI function is chosen by the call family
// (static, non-virtual, virtual) and the method's return type; a Java exception the method throws
// is taken into the result and cleared, so nothing is left pending on the thread.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_METHOD_CALLER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_METHOD_CALLER_H_

#include <jni.h>

#include <vector>

#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class JniMethodCaller {
 public:
  JniMethodCaller() = default;
  JniMethodCaller(const JniMethodCaller&) = delete;
  JniMethodCaller& operator=(const JniMethodCaller&) = delete;

  // Looks the method of `metadata` up on `cls` (static or instance by its modifiers) and keeps a
  // global reference to `cls`. False, logged, when the class cannot be held, the signature does
  // not parse or the class has no such method.
  bool Bind(jclass cls, const ClassMetadataReader::Method& metadata);

  // Calls the bound method: the static family for a static method (`source` ignored), else the
  // non-virtual one when `nonvirtual` is set, else the virtual one. Each argument passes the
  // value its variant holds.
  MethodCallResult Call(bool nonvirtual, jobject source, const std::vector<JVariant>& arguments);

 private:
  JVariant CallStatic(const jvalue* arguments);
  JVariant CallNonVirtual(jobject source, const jvalue* arguments);
  JVariant CallVirtual(jobject source, const jvalue* arguments);

  ClassMetadataReader::Method metadata_;
  JMethodSignature signature_;
  JavaClass cls_;
  jmethodID method_ = nullptr;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_METHOD_CALLER_H_
