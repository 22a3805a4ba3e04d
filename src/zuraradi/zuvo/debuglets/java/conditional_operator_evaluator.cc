/*
 * Types and runs the conditional operator over three sub-evaluators it owns. Compile has to come
 * first and succeed: it compiles all three, then tries a boolean, a numeric and an object result
 * in that order. The numeric step replaces the branches with converting wrappers, which lets
 * Evaluate return the chosen branch's result as it is, already in the static type.
 */
#include "zuraradi/zuvo/debuglets/java/conditional_operator_evaluator.h"

#include <jni.h>

#include <utility>

#include "zuraradi/zuvo/debuglets/java/numeric_cast_evaluator.h"

namespace zuraradi::zuvo {
namespace {

constexpr char kConditionalUnit[] = "conditional_operator_evaluator";
// Appears in the internal error's text, and the unit test expects it literally, so the two change
// together.
constexpr int kConditionNotBooleanSite = 186;

// Wraps both branches into conversions to T; false when one of them is not numeric.
template <typename T>
bool PromoteConditionalBranches(std::unique_ptr<ExpressionEvaluator>* if_true,
                                std::unique_ptr<ExpressionEvaluator>* if_false) {
  FormatMessageModel ignored;  // the caller reports its own mismatch
  // For an int and an object the first branch is already wrapped when the second fails. That does
  // no harm: CompileObjects refuses the pair too, and the whole compile fails.
  return ApplyNumericCast<T>(if_true, &ignored) && ApplyNumericCast<T>(if_false, &ignored);
}

}  // namespace

ConditionalOperatorEvaluator::ConditionalOperatorEvaluator(
    std::unique_ptr<ExpressionEvaluator> condition, std::unique_ptr<ExpressionEvaluator> if_true,
    std::unique_ptr<ExpressionEvaluator> if_false)
    : condition_(std::move(condition)),
      if_true_(std::move(if_true)),
      if_false_(std::move(if_false)) {}

bool ConditionalOperatorEvaluator::Compile(ReadersFactory* readers_factory,
                                           FormatMessageModel* error_message) {
  // Stops at the first failure, so that error is the one reported and later parts are not
  // compiled.
  if (!condition_->Compile(readers_factory, error_message)) return false;
  if (!if_true_->Compile(readers_factory, error_message)) return false;
  if (!if_false_->Compile(readers_factory, error_message)) return false;

  if (condition_->GetStaticType().type != JType::Boolean) {
    *error_message = UserMessage(TypeMismatch);
    return false;
  }
  // Two booleans are settled first, as the numeric step does not take them. One boolean beside an
  // int falls through to the mismatch.
  if (if_true_->GetStaticType().type == JType::Boolean &&
      if_false_->GetStaticType().type == JType::Boolean) {
    static_type_ = JSignature{JType::Boolean, std::string()};
    return true;
  }
  if (CompileNumeric() || CompileObjects()) return true;
  *error_message = UserMessage(TypeMismatch);
  return false;
}

bool ConditionalOperatorEvaluator::CompileNumeric() {
  // Copied, not referenced: the promotion below replaces the evaluators these types come from.
  const JType a = if_true_->GetStaticType().type;
  const JType b = if_false_->GetStaticType().type;
  JType common = JType::Int;
  bool promoted = false;
  // Tested from the widest type down, so float with double gives double and long with float gives
  // float.
  if (a == JType::Double || b == JType::Double) {
    common = JType::Double;
    promoted = PromoteConditionalBranches<jdouble>(&if_true_, &if_false_);
  } else if (a == JType::Float || b == JType::Float) {
    common = JType::Float;
    promoted = PromoteConditionalBranches<jfloat>(&if_true_, &if_false_);
  } else if (a == JType::Long || b == JType::Long) {
    common = JType::Long;
    promoted = PromoteConditionalBranches<jlong>(&if_true_, &if_false_);
  } else {
    // Objects and booleans land here too; the cast refuses them and the method returns false.
    promoted = PromoteConditionalBranches<jint>(&if_true_, &if_false_);
  }
  if (!promoted) return false;
  static_type_ = JSignature{common, std::string()};
  return true;
}

bool ConditionalOperatorEvaluator::CompileObjects() {
  const JSignature& a = if_true_->GetStaticType();
  const JSignature& b = if_false_->GetStaticType();
  if (a.type != JType::Object || b.type != JType::Object) return false;
  // No common superclass is looked for: differing classes give an object of unknown class.
  static_type_ = JSignature{
      JType::Object, a.object_signature == b.object_signature ? a.object_signature : std::string()};
  return true;
}

ErrorOr<JVariant> ConditionalOperatorEvaluator::Evaluate(const EvaluationContext& context) const {
  ErrorOr<JVariant> condition = condition_->Evaluate(context);
  if (condition.is_error()) return condition;
  jboolean value = 0;
  // Compile checked only the declared type. This catches a condition declared boolean that yields,
  // say, an int.
  if (!condition.value().get(&value)) {
    return InternalErrorMessage(kConditionalUnit, kConditionNotBooleanSite);
  }
  return value != 0 ? if_true_->Evaluate(context) : if_false_->Evaluate(context);
}

}  // namespace zuraradi::zuvo
