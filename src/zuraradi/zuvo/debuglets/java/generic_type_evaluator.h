// GenericTypeEvaluator: the pretty printer of any object as its instance fields, superclass
// fields first, read through the field readers of the class metadata. It is the printer of every
// class that no other printer takes, and the object evaluator's fallback. It calls no Java method.
// A field that cannot be read (or whose value the data-visibility policy hides) is listed with the
// reader's message as information; static fields are never listed.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_GENERIC_TYPE_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_GENERIC_TYPE_EVALUATOR_H_

#include <jni.h>

#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/type_evaluator.h"

namespace zuraradi::zuvo {

class GenericTypeEvaluator : public TypeEvaluator {
 public:
  std::string GetEvaluatorName() override { return "GenericTypeEvaluator"; }

  // The method caller and `is_watch_expression` are not used.
  void Evaluate(MethodCaller* method_caller, const ClassMetadataReader::Entry& class_metadata,
                jobject obj, bool is_watch_expression,
                std::vector<NamedJVariant>* members) override;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_GENERIC_TYPE_EVALUATOR_H_
