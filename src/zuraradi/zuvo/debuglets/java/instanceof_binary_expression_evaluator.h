// InstanceofBinaryExpressionEvaluator: "x instanceof T". Compile resolves T once, through the
// readers factory, and keeps a global reference to its class for the evaluator's life; Evaluate
// tests the live object, so subclasses and interfaces count. As in Java, a null x is an instance
// of nothing.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_INSTANCEOF_BINARY_EXPRESSION_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_INSTANCEOF_BINARY_EXPRESSION_EVALUATOR_H_

#include <jni.h>

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"

namespace zuraradi::zuvo {

// With the type name of the tested expression.
inline constexpr char ReferenceTypeNotFound[] = "Reference type required, found $0";

class InstanceofBinaryExpressionEvaluator : public ExpressionEvaluator {
 public:
  // `reference_type_name` is the dotted type name written after "instanceof".
  InstanceofBinaryExpressionEvaluator(std::unique_ptr<ExpressionEvaluator> source,
                                      const std::string& reference_type_name);
  InstanceofBinaryExpressionEvaluator(const InstanceofBinaryExpressionEvaluator&) = delete;
  InstanceofBinaryExpressionEvaluator& operator=(const InstanceofBinaryExpressionEvaluator&) =
      delete;
  ~InstanceofBinaryExpressionEvaluator() override;

  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override;
  const JSignature& GetStaticType() const override { return static_type_; }
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override;

 private:
  using Computer =
      ErrorOr<JVariant> (InstanceofBinaryExpressionEvaluator::*)(const JVariant&) const;

  ErrorOr<JVariant> InstanceofComputer(const JVariant& source) const;

  std::unique_ptr<ExpressionEvaluator> source_;
  const JSignature static_type_;
  const std::string reference_type_name_;
  jclass reference_type_class_ = nullptr;  // global reference, owned
  Computer computer_ = nullptr;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_INSTANCEOF_BINARY_EXPRESSION_EVALUATOR_H_
