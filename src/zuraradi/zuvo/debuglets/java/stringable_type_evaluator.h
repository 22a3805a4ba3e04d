// StringableTypeEvaluator: the pretty printer of java.math.BigDecimal and java.math.BigInteger
// (and their subclasses), shown as one member "toString" holding the text that the object's
// toString returns, called through the method caller. A refused, failed or throwing call gives a
// single error member.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_STRINGABLE_TYPE_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_STRINGABLE_TYPE_EVALUATOR_H_

#include <jni.h>

#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/type_evaluator.h"

namespace zuraradi::zuvo {

class StringableTypeEvaluator : public TypeEvaluator {
 public:
  StringableTypeEvaluator();

  // True for classes assignable to BigDecimal or BigInteger; false for null.
  static bool IsSupported(jclass cls);

  std::string GetEvaluatorName() override { return "StringableTypeEvaluator"; }

  // The class metadata and `is_watch_expression` are not used.
  void Evaluate(MethodCaller* method_caller, const ClassMetadataReader::Entry& class_metadata,
                jobject obj, bool is_watch_expression,
                std::vector<NamedJVariant>* members) override;

 private:
  const ClassMetadataReader::Method to_string_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_STRINGABLE_TYPE_EVALUATOR_H_
