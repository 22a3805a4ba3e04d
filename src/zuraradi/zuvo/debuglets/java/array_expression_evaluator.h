// ArrayExpressionEvaluator: an array element ("values[i]", "matrix[1][2]"). Compile checks that
// the operand is an array and the index an integral value of at most 64 bits, converts the index
// to long and takes the element reader of the array's element type; Evaluate reads the element
// anew each time.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_ARRAY_EXPRESSION_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_ARRAY_EXPRESSION_EVALUATOR_H_

#include <memory>

#include "zuraradi/zuvo/debuglets/java/array_reader.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"

namespace zuraradi::zuvo {

// With the type name of the expression before the brackets.
inline constexpr char ArrayTypeExpected[] = "$0 is not an array";
// With the type name of the index.
inline constexpr char ArrayIndexNotInteger[] = "The array index $0 is not an integer";

class ArrayExpressionEvaluator : public ExpressionEvaluator {
 public:
  ArrayExpressionEvaluator(std::unique_ptr<ExpressionEvaluator> array_expression,
                           std::unique_ptr<ExpressionEvaluator> index_expression);

  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override;
  const JSignature& GetStaticType() const override { return static_type_; }
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override;

 private:
  std::unique_ptr<ExpressionEvaluator> array_expression_;
  std::unique_ptr<ExpressionEvaluator> index_expression_;  // a long once compiled
  std::unique_ptr<ArrayReader> array_reader_;
  JSignature static_type_;  // the element type
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_ARRAY_EXPRESSION_EVALUATOR_H_
