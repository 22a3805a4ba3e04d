// IdentifierEvaluator: a bare name in an expression ("count", "this", "MAX"). Compile resolves it,
// in this order, to an argument or local variable of the evaluation point, to an instance field of
// "this" (directly or through the enclosing instances of an inner class), or to a static field of
// the evaluation point's class, and fixes the procedure (the computer) that Evaluate runs.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_IDENTIFIER_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_IDENTIFIER_EVALUATOR_H_

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/instance_field_readers_chain.h"
#include "zuraradi/zuvo/debuglets/java/local_variable_reader.h"
#include "zuraradi/zuvo/debuglets/java/static_field_reader.h"

namespace zuraradi::zuvo {

class IdentifierEvaluator : public ExpressionEvaluator {
 public:
  explicit IdentifierEvaluator(std::string identifier_name);
  IdentifierEvaluator(const IdentifierEvaluator&) = delete;
  IdentifierEvaluator& operator=(const IdentifierEvaluator&) = delete;
  ~IdentifierEvaluator() override;

  // Fails with "Identifier $0 not found" unless a lookup failed with a more specific message,
  // which is reported instead.
  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override;
  const JSignature& GetStaticType() const override { return static_type_; }
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override;

 private:
  using Computer = ErrorOr<JVariant> (IdentifierEvaluator::*)(const EvaluationContext&) const;

  ErrorOr<JVariant> LocalVariableComputer(const EvaluationContext& context) const;
  ErrorOr<JVariant> ImplicitInstanceFieldComputer(const EvaluationContext& context) const;
  ErrorOr<JVariant> StaticFieldComputer(const EvaluationContext& context) const;

  const std::string identifier_name_;
  // The local variable, or "this" for an implicit field.
  std::unique_ptr<LocalVariableReader> local_variable_reader_;
  // For an implicit field: the readers from "this" to the field.
  InstanceFieldReadersChain instance_fields_chain_;
  std::unique_ptr<StaticFieldReader> static_field_reader_;
  JSignature static_type_;
  Computer computer_ = nullptr;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_IDENTIFIER_EVALUATOR_H_
