// IterableTypeEvaluator: the pretty printer of any java.lang.Iterable, shown as its first items
// "[0]", "[1]" ... (at most 200 in a watched expression, 10 elsewhere, then the truncation note
// as soon as the limit is reached), or the note "Empty collection". The items come from the
// object's own iterator, hasNext and next, called through the method caller; a failed call ends
// the list with an error member after the items captured so far.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_ITERABLE_TYPE_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_ITERABLE_TYPE_EVALUATOR_H_

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/type_evaluator.h"

namespace zuraradi::zuvo {

class IterableTypeEvaluator : public TypeEvaluator {
 public:
  static constexpr int32_t kMaxExpressionItems = 200;
  static constexpr int32_t kMaxLocalItems = 10;

  IterableTypeEvaluator();

  // True for classes assignable to java.lang.Iterable; false for null.
  static bool IsIterable(jclass cls);

  std::string GetEvaluatorName() override { return "IterableTypeEvaluator"; }

  // The class metadata is not used.
  void Evaluate(MethodCaller* method_caller, const ClassMetadataReader::Entry& class_metadata,
                jobject obj, bool is_watch_expression,
                std::vector<NamedJVariant>* members) override;
  void Evaluate(MethodCaller* method_caller, jobject obj, bool is_watch_expression,
                std::vector<NamedJVariant>* members);

 private:
  const ClassMetadataReader::Method iterator_;
  const ClassMetadataReader::Method has_next_;
  const ClassMetadataReader::Method next_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_ITERABLE_TYPE_EVALUATOR_H_
