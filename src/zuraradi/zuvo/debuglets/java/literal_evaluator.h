// The evaluator of a primitive or null literal: it yields its value and is the only evaluator that
// reports a value at compile time (GetStaticValue), which method-overload matching reads to let a
// null literal match any reference parameter. String literals have an evaluator of their own.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_LITERAL_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_LITERAL_EVALUATOR_H_

#include <jni.h>

#include <optional>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class LiteralEvaluator : public ExpressionEvaluator {
 public:
  // `value`: boolean, char, a numeric kind or a null object; `static_type` its type (the null
  // literal is an object with an empty signature).
  LiteralEvaluator(JVariant value, JSignature static_type);

  // Checks nothing; the readers factory is not touched.
  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override;
  const JSignature& GetStaticType() const override { return static_type_; }
  // The value's 8-byte word read as a reference (a null reference for the null literal); present
  // for every literal.
  std::optional<jobject> GetStaticValue() const override;
  // A copy of the value (a new reference of the same kind for a non-null object).
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override;

 private:
  const JVariant value_;
  const JSignature static_type_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_LITERAL_EVALUATOR_H_
