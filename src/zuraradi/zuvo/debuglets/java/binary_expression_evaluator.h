// The evaluator of the nineteen binary operators (all but instanceof). Compile does all the typing:
// it checks the operand types, wraps operands in numeric conversions so that both have the
// operation's type, fixes the result type and picks one computer; Evaluate only evaluates the
// operands (left first) and calls that computer.
//
// Java semantics, with these differences: == and != on two operands statically typed exactly as
// java.lang.String compare contents; integer / and % by zero, and of the minimum value by -1, are
// evaluation errors ("Division by zero", "Integer division overflow"); there is no string
// concatenation, boxing or constant folding. && and || evaluate their right operand only when the
// left one does not decide; & and | always evaluate both.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_BINARY_EXPRESSION_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_BINARY_EXPRESSION_EVALUATOR_H_

#include <memory>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/java_expression.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class BinaryExpressionEvaluator : public ExpressionEvaluator {
 public:
  BinaryExpressionEvaluator(BinaryJavaExpression::Type type,
                            std::unique_ptr<ExpressionEvaluator> left,
                            std::unique_ptr<ExpressionEvaluator> right);

  // Compiles both operands (left first), then types the operation; "Type mismatch" when the
  // operand types do not fit the operator. The readers factory only reaches the operands.
  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override;
  const JSignature& GetStaticType() const override { return static_type_; }
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override;

 private:
  using Computer = ErrorOr<JVariant> (BinaryExpressionEvaluator::*)(const JVariant& left,
                                                                     const JVariant& right) const;

  bool CompileArithmetical(FormatMessageModel* error_message);
  bool CompileConditional(FormatMessageModel* error_message);
  bool CompileBooleanConditional(FormatMessageModel* error_message);
  bool CompileBitwise(FormatMessageModel* error_message);
  bool CompileShift(FormatMessageModel* error_message);

  // Wraps each operand whose static type is not T's into a conversion to T.
  template <typename T>
  bool ApplyNumericPromotions(FormatMessageModel* error_message);
  // Byte, char and short become int; int and long stay; anything else is a type mismatch.
  static bool ApplyShiftNumericPromotion(std::unique_ptr<ExpressionEvaluator>* operand,
                                         FormatMessageModel* error_message);

  template <typename T>
  ErrorOr<JVariant> ArithmeticComputer(const JVariant& left, const JVariant& right) const;
  template <typename T>
  ErrorOr<JVariant> NumericalComparisonComputer(const JVariant& left,
                                                const JVariant& right) const;
  template <typename T>
  ErrorOr<JVariant> BitwiseComputer(const JVariant& left, const JVariant& right) const;
  template <typename T, typename U, int kDistanceMask>
  ErrorOr<JVariant> ShiftComputer(const JVariant& left, const JVariant& right) const;
  ErrorOr<JVariant> ConditionalBooleanComputer(const JVariant& left, const JVariant& right) const;
  ErrorOr<JVariant> ConditionalObjectComputer(const JVariant& left, const JVariant& right) const;
  ErrorOr<JVariant> ConditionalStringComputer(const JVariant& left, const JVariant& right) const;

  const BinaryJavaExpression::Type type_;
  std::unique_ptr<ExpressionEvaluator> left_;
  std::unique_ptr<ExpressionEvaluator> right_;
  Computer computer_ = nullptr;
  JSignature static_type_{JType::Object, std::string()};
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_BINARY_EXPRESSION_EVALUATOR_H_
