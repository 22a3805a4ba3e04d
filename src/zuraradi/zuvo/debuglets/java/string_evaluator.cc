/*
 * Turns a constant's UTF-16 units into one Java string, pinned by a global reference from Compile
 * until destruction. Evaluate hands out references to that string, so Compile must have succeeded
 * first.
 */
#include "zuraradi/zuvo/debuglets/java/string_evaluator.h"

#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

StringEvaluator::StringEvaluator(std::vector<jchar> string_content)
    : string_content_(std::move(string_content)) {}

StringEvaluator::~StringEvaluator() {
  if (string_object_ != nullptr) jni()->DeleteGlobalRef(string_object_);
}

bool StringEvaluator::Compile(ReadersFactory*, FormatMessageModel* error_message) {
  // An empty vector's data() may be null, so an empty string is made from a valid pointer and
  // length 0.
  static const jchar kNoUnits[1] = {0};
  if (string_object_ != nullptr) return false;
  JNIEnv* env = jni();
  jstring string = env->NewString(string_content_.empty() ? kNoUnits : string_content_.data(),
                                  static_cast<jsize>(string_content_.size()));
  if (!JniCheckNoException("StringEvaluator::Compile")) return false;
  if (string == nullptr) {
    LOG(WARNING) << "Java string object could not be create";
    *error_message = UserMessage(OutOfMemory);
    return false;
  }
  string_object_ = static_cast<jstring>(env->NewGlobalRef(string));
  // Dropped only after the global reference exists, so the string is never without a reference.
  env->DeleteLocalRef(string);
  return true;
}

const JSignature& StringEvaluator::GetStaticType() const {
  // Never deleted, so the returned reference stays valid until the process ends.
  static const JSignature* const kStringSignature =
      new JSignature{JType::Object, kJavaStringClassSignature};
  return *kStringSignature;
}

ErrorOr<JVariant> StringEvaluator::Evaluate(const EvaluationContext&) const {
  JVariant value;
  value.assign_new_ref(JVariant::ReferenceKind::Local, string_object_);
  return value;
}

}  // namespace zuraradi::zuvo
