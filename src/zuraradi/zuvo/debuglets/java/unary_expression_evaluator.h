// The evaluator of the four prefix operators "+", "-", "~" and "!". Compile checks the operand's
// static type, promotes byte, char and short operands of "+", "-" and "~" to int by wrapping them
// in a numeric conversion, and picks one computer; Evaluate applies it to the operand's value.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_UNARY_EXPRESSION_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_UNARY_EXPRESSION_EVALUATOR_H_

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/java_expression.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class UnaryExpressionEvaluator : public ExpressionEvaluator {
 public:
  UnaryExpressionEvaluator(UnaryJavaExpression::Type type,
                           std::unique_ptr<ExpressionEvaluator> operand);

  // Compiles the operand, then types the operation; "Type mismatch" when the operand's type does
  // not fit the operator.
  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override;
  const JSignature& GetStaticType() const override { return static_type_; }
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override;

 private:
  using Computer = ErrorOr<JVariant> (*)(const JVariant& value);

  bool CompilePlusMinusOperators(FormatMessageModel* error_message);
  bool CompileBitwiseComplement(FormatMessageModel* error_message);
  bool CompileLogicalComplement(FormatMessageModel* error_message);

  static ErrorOr<JVariant> DoNothingComputer(const JVariant& value);
  template <typename T>
  static ErrorOr<JVariant> MinusOperatorComputer(const JVariant& value);
  template <typename T>
  static ErrorOr<JVariant> BitwiseComplementComputer(const JVariant& value);
  static ErrorOr<JVariant> LogicalComplementComputer(const JVariant& value);

  const UnaryJavaExpression::Type type_;
  std::unique_ptr<ExpressionEvaluator> operand_;
  Computer computer_ = nullptr;
  JSignature static_type_{JType::Object, std::string()};
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_UNARY_EXPRESSION_EVALUATOR_H_
