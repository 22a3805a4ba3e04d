// StringEvaluator: a string constant written in an expression. Compile makes the Java string once
// from its UTF-16 units and keeps a global reference to it for the evaluator's life; every
// evaluation yields that same Java string.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_STRING_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_STRING_EVALUATOR_H_

#include <jni.h>

#include <vector>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"

namespace zuraradi::zuvo {

inline constexpr char kJavaStringClassSignature[] = "Ljava/lang/String;";

class StringEvaluator : public ExpressionEvaluator {
 public:
  // `string_content`: the unescaped UTF-16 units.
  explicit StringEvaluator(std::vector<jchar> string_content);
  StringEvaluator(const StringEvaluator&) = delete;
  StringEvaluator& operator=(const StringEvaluator&) = delete;
  ~StringEvaluator() override;

  // Fails without a message when the string exists already or JNI raised; with "Out of memory"
  // when JNI made no string.
  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override;
  // java.lang.String, one signature shared by every instance.
  const JSignature& GetStaticType() const override;
  // A new local reference to the string; never fails.
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override;

 private:
  const std::vector<jchar> string_content_;
  jstring string_object_ = nullptr;  // global reference, owned
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_STRING_EVALUATOR_H_
