/*
 * Compiles and evaluates indexing into a Java array. Compile has to succeed before Evaluate is
 * called: it compiles both operands, derives the element type, obtains the reader and makes the
 * index a long, stopping with a message at the first failure. Evaluate then runs the array, the
 * index and the reader in that order.
 */
#include "zuraradi/zuvo/debuglets/java/array_expression_evaluator.h"

#include <jni.h>

#include <utility>

#include "zuraradi/zuvo/debuglets/java/numeric_cast_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/readers_factory.h"

namespace zuraradi::zuvo {

namespace {

constexpr char kArrayExpressionEvaluatorUnit[] = "array_expression_evaluator";

// Depends on the order of JType's enumerators: whatever lies from Byte to Long counts as an
// integral index.
bool IsIntegralIndexType(JType type) { return type >= JType::Byte && type <= JType::Long; }

}  // namespace

ArrayExpressionEvaluator::ArrayExpressionEvaluator(
    std::unique_ptr<ExpressionEvaluator> array_expression,
    std::unique_ptr<ExpressionEvaluator> index_expression)
    : array_expression_(std::move(array_expression)),
      index_expression_(std::move(index_expression)) {}

bool ArrayExpressionEvaluator::Compile(ReadersFactory* readers_factory,
                                       FormatMessageModel* error_message) {
  if (!array_expression_->Compile(readers_factory, error_message)) return false;
  if (!index_expression_->Compile(readers_factory, error_message)) return false;

  const JSignature& array_type = array_expression_->GetStaticType();
  if (!IsArrayObjectType(array_type)) {
    *error_message = FormatMessageModel{ArrayTypeExpected, {TypeNameFromSignature(array_type)}};
    return false;
  }
  static_type_ = GetArrayElementJSignature(array_type);
  if (static_type_.type == JType::Void) {
    *error_message = InternalErrorMessage(kArrayExpressionEvaluatorUnit, 60);
    return false;
  }
  array_reader_ = readers_factory->CreateArrayReader(array_type);
  if (array_reader_ == nullptr) {
    *error_message = InternalErrorMessage(kArrayExpressionEvaluatorUnit, 67);
    return false;
  }
  const JSignature& index_type = index_expression_->GetStaticType();
  if (!IsIntegralIndexType(index_type.type)) {
    *error_message = FormatMessageModel{ArrayIndexNotInteger, {TypeNameFromSignature(index_type)}};
    return false;
  }
  // Passed by address so that the cast can put another evaluator in its place. index_type refers
  // to the type given by the earlier one and is not used after this point.
  if (!ApplyNumericCast<jlong>(&index_expression_, error_message)) {
    *error_message = InternalErrorMessage(kArrayExpressionEvaluatorUnit, 80);
    return false;
  }
  return true;
}

ErrorOr<JVariant> ArrayExpressionEvaluator::Evaluate(const EvaluationContext& context) const {
  ErrorOr<JVariant> array = array_expression_->Evaluate(context);
  // A null array is not an error at this step: the index is still evaluated, and the reader then
  // reports the null. An index that fails is thus reported ahead of a null array.
  if (array.is_error()) return array;
  ErrorOr<JVariant> index = index_expression_->Evaluate(context);
  if (index.is_error()) return index;
  return array_reader_->ReadValue(array.value(), index.value());
}

}  // namespace zuraradi::zuvo
