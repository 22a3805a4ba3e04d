// Helpers for tests that call Java methods through the method callers.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_SAFE_CALL_TESTING_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_SAFE_CALL_TESTING_H_

#include <jni.h>

#include <string>

#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo::testing {

// The method `name` with `signature` of the class of `class_signature`, static or not.
inline ClassMetadataReader::Method CalledMethod(const std::string& class_signature,
                                                const char* name, const char* signature,
                                                bool is_static = false) {
  ClassMetadataReader::Method method;
  method.class_signature = JSignature{JType::Object, class_signature};
  method.name = name;
  method.signature = signature;
  method.modifiers = is_static ? ClassMetadataReader::kStaticModifier : 0;
  return method;
}

// A call's outcome as text: a value ("<int>3"), "null", a string's text in quotes (its length,
// "<n chars>", past 80 characters), "array[n]", "object" for any other object, or the message's
// format followed by its parameters, one per line.
inline std::string DescribeCall(const ErrorOr<JVariant>& result) {
  if (result.is_error()) {
    std::string text = result.error_message().format;
    for (const std::string& p : result.error_message().parameters) text += "\n" + p;
    return text;
  }
  if (result.value().type() != JType::Object) return result.value().ToString(false);
  jobject object = nullptr;
  result.value().get(&object);
  if (object == nullptr) return "null";
  const std::string signature = GetObjectClassSignature(object);
  if (signature == "Ljava/lang/String;") {
    const std::string text = JniToNativeString(object);
    return text.size() > 80 ? "<" + std::to_string(text.size()) + " chars>" : "\"" + text + "\"";
  }
  if (!signature.empty() && signature[0] == '[') {
    return "array[" + std::to_string(jni()->GetArrayLength(static_cast<jarray>(object))) + "]";
  }
  return "object";
}

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_SAFE_CALL_TESTING_H_
