// The evaluator of 'condition ? a : b'. Compile types the branches: two booleans give boolean, two
// numbers their binary numeric promotion (so two char, byte or short branches give int), two
// objects an object type (the common signature when both are the same, else an unknown class);
// any other mix is a type mismatch. Evaluate runs only the branch the condition selects.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CONDITIONAL_OPERATOR_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CONDITIONAL_OPERATOR_EVALUATOR_H_

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class ConditionalOperatorEvaluator : public ExpressionEvaluator {
 public:
  ConditionalOperatorEvaluator(std::unique_ptr<ExpressionEvaluator> condition,
                               std::unique_ptr<ExpressionEvaluator> if_true,
                               std::unique_ptr<ExpressionEvaluator> if_false);

  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override;
  const JSignature& GetStaticType() const override { return static_type_; }
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override;

 private:
  bool CompileNumeric();
  bool CompileObjects();

  std::unique_ptr<ExpressionEvaluator> condition_;
  std::unique_ptr<ExpressionEvaluator> if_true_;
  std::unique_ptr<ExpressionEvaluator> if_false_;
  JSignature static_type_{JType::Object, std::string()};
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CONDITIONAL_OPERATOR_EVALUATOR_H_
