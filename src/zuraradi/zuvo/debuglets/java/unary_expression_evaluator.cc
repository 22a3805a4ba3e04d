/*
 * Compilation settles everything that depends on types, which leaves evaluation with one indirect
 * call. Compile prepares the operand, reads its static type and lets one of three helpers, picked
 * by operator, store a function in computer_ and the result type in static_type_. Evaluate needs
 * an earlier Compile that returned true, because computer_ starts out null. The computers are
 * static and see only the operand's value; those that change it report an internal error when the
 * value's kind is not the one compiled for.
 */
#include "zuraradi/zuvo/debuglets/java/unary_expression_evaluator.h"

#include <jni.h>

#include <type_traits>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/numeric_cast_evaluator.h"

namespace zuraradi::zuvo {
namespace {

using UnaryOp = UnaryJavaExpression::Type;

constexpr char kUnaryUnit[] = "unary_expression_evaluator";
// These numbers tell which computer raised an internal error. The tests expect them in the message
// text, so a change here must be made there too.
constexpr int kLogicalComplementSite = 170;
constexpr int kMinusSite = 188;
constexpr int kBitwiseComplementSite = 200;

}  // namespace

UnaryExpressionEvaluator::UnaryExpressionEvaluator(UnaryJavaExpression::Type type,
                                                   std::unique_ptr<ExpressionEvaluator> operand)
    : type_(type), operand_(std::move(operand)) {}

bool UnaryExpressionEvaluator::Compile(ReadersFactory* readers_factory,
                                       FormatMessageModel* error_message) {
  // The operand goes first because the helpers below read its static type. When it fails, the
  // message it left is passed on as it stands.
  if (!operand_->Compile(readers_factory, error_message)) return false;
  switch (type_) {
    case UnaryOp::Plus:
    case UnaryOp::Minus:
      return CompilePlusMinusOperators(error_message);
    case UnaryOp::BitwiseComplement:
      return CompileBitwiseComplement(error_message);
    case UnaryOp::LogicalComplement:
      return CompileLogicalComplement(error_message);
  }
  *error_message = UserMessage(TypeMismatch);
  // Reached only when type_ holds none of the four operators above.
  return false;
}

bool UnaryExpressionEvaluator::CompilePlusMinusOperators(FormatMessageModel* error_message) {
  const bool minus = type_ == UnaryOp::Minus;
  JType result = JType::Int;
  switch (operand_->GetStaticType().type) {
    case JType::Byte:
    case JType::Char:
    case JType::Short:
    case JType::Int:
      // The cast gets the address of operand_ so that it can put a conversion in its place. Minus
      // on the byte -128 therefore works on a jint and gives int 128, which a byte could not hold.
      if (!ApplyNumericCast<jint>(&operand_, error_message)) return false;
      computer_ = minus ? &MinusOperatorComputer<jint> : &DoNothingComputer;
      break;
    // From here on the operand keeps its own type without a cast, so the computer's T has to match
    // that static type exactly.
    case JType::Long:
      result = JType::Long;
      computer_ = minus ? &MinusOperatorComputer<jlong> : &DoNothingComputer;
      break;
    case JType::Float:
      result = JType::Float;
      computer_ = minus ? &MinusOperatorComputer<jfloat> : &DoNothingComputer;
      break;
    case JType::Double:
      result = JType::Double;
      computer_ = minus ? &MinusOperatorComputer<jdouble> : &DoNothingComputer;
      break;
    default:
      *error_message = UserMessage(TypeMismatch);
      return false;
  }
  // Written only on success; after a mismatch the static type keeps its earlier value.
  static_type_ = JSignature{result, std::string()};
  return true;
}

bool UnaryExpressionEvaluator::CompileBitwiseComplement(FormatMessageModel* error_message) {
  switch (operand_->GetStaticType().type) {
    case JType::Byte:
    case JType::Char:
    case JType::Short:
    case JType::Int:
      // Widening comes before the complement and decides the result: the char 0 gives int -1, not
      // the char 65535.
      if (!ApplyNumericCast<jint>(&operand_, error_message)) return false;
      computer_ = &BitwiseComplementComputer<jint>;
      static_type_ = JSignature{JType::Int, std::string()};
      return true;
    case JType::Long:
      computer_ = &BitwiseComplementComputer<jlong>;
      static_type_ = JSignature{JType::Long, std::string()};
      return true;
    default:
      *error_message = UserMessage(TypeMismatch);
      return false;
  }
}

bool UnaryExpressionEvaluator::CompileLogicalComplement(FormatMessageModel* error_message) {
  // No conversion is tried here, so the int in '!1' is refused rather than compared with zero.
  if (operand_->GetStaticType().type != JType::Boolean) {
    *error_message = UserMessage(TypeMismatch);
    return false;
  }
  computer_ = &LogicalComplementComputer;
  static_type_ = JSignature{JType::Boolean, std::string()};
  return true;
}

ErrorOr<JVariant> UnaryExpressionEvaluator::Evaluate(const EvaluationContext& context) const {
  ErrorOr<JVariant> operand = operand_->Evaluate(context);
  // An operand that failed has no value to compute on, so its error becomes the result unchanged.
  if (operand.is_error()) return operand;
  return computer_(operand.value());
}

// Unary plus has its whole effect in the cast made at compile time, so the value is copied without
// a check of its kind.
ErrorOr<JVariant> UnaryExpressionEvaluator::DoNothingComputer(const JVariant& value) {
  return JVariant(value);
}

template <typename T>
ErrorOr<JVariant> UnaryExpressionEvaluator::MinusOperatorComputer(const JVariant& value) {
  T operand;
  if (!value.get(&operand)) return InternalErrorMessage(kUnaryUnit, kMinusSite);
  if constexpr (std::is_integral_v<T>) {
    // 0 minus the value in two's complement: the minimum negates to itself.
    using U = std::make_unsigned_t<T>;
    // The subtraction is unsigned because signed overflow is undefined in C++. For a jint of 5, 0
    // - 5 wraps to 4294967291, which casts back to -5.
    return numeric_internal::NumericType<T>::Make(static_cast<T>(U{0} - static_cast<U>(operand)));
  } else {
    // Negation flips the sign bit: 0.0 gives -0.0, NaN stays NaN.
    return numeric_internal::NumericType<T>::Make(-operand);
  }
}

template <typename T>
ErrorOr<JVariant> UnaryExpressionEvaluator::BitwiseComplementComputer(const JVariant& value) {
  T operand;
  if (!value.get(&operand)) return InternalErrorMessage(kUnaryUnit, kBitwiseComplementSite);
  return numeric_internal::NumericType<T>::Make(static_cast<T>(~operand));
}

ErrorOr<JVariant> UnaryExpressionEvaluator::LogicalComplementComputer(const JVariant& value) {
  jboolean operand;
  if (!value.get(&operand)) return InternalErrorMessage(kUnaryUnit, kLogicalComplementSite);
  // Comparing with zero makes any nonzero jboolean count as true: 2 gives false, where flipping
  // the lowest bit would give 3.
  return JVariant::Boolean(operand == 0 ? 1 : 0);
}

}  // namespace zuraradi::zuvo
