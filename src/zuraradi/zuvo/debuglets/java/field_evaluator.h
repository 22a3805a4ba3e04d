// FieldEvaluator: a member access that is not a method call ("order.items", "values.length",
// "Config.LIMIT", "java.lang.Integer.MAX_VALUE"). Compile first tries the instance reading (a
// field of the value before the dot, or the length of an array), then the static reading (a
// static field of the class that the text before the dot names), and fixes the computer that
// Evaluate runs.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_FIELD_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_FIELD_EVALUATOR_H_

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/instance_field_readers_chain.h"
#include "zuraradi/zuvo/debuglets/java/static_field_reader.h"

namespace zuraradi::zuvo {

// With the type name and the field name.
inline constexpr char PrimitiveTypeField[] = "The primitive type $0 does not have a field $1";

class FieldEvaluator : public ExpressionEvaluator {
 public:
  // `identifier_path`: the whole member expression when it reads as a dotted name, otherwise the
  // member name; `possible_class_name`: the text before the dot when it reads as a dotted name,
  // otherwise empty; `identifier_name`: the member name.
  FieldEvaluator(std::unique_ptr<ExpressionEvaluator> instance_source, std::string identifier_path,
                 std::string possible_class_name, std::string identifier_name);
  FieldEvaluator(const FieldEvaluator&) = delete;
  FieldEvaluator& operator=(const FieldEvaluator&) = delete;
  ~FieldEvaluator() override;

  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override;
  const JSignature& GetStaticType() const override { return static_type_; }
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override;

 private:
  using Computer = ErrorOr<JVariant> (FieldEvaluator::*)(const EvaluationContext&) const;

  bool CompileInstanceField(ReadersFactory* readers_factory, FormatMessageModel* error_message);
  bool CompileStaticField(ReadersFactory* readers_factory, FormatMessageModel* error_message);

  ErrorOr<JVariant> ArrayLengthComputer(const EvaluationContext& context) const;
  ErrorOr<JVariant> InstanceFieldComputer(const EvaluationContext& context) const;
  ErrorOr<JVariant> StaticFieldComputer(const EvaluationContext& context) const;

  std::unique_ptr<ExpressionEvaluator> instance_source_;
  const std::string identifier_path_;
  const std::string possible_class_name_;
  const std::string identifier_name_;
  InstanceFieldReadersChain instance_fields_chain_;
  std::unique_ptr<StaticFieldReader> static_field_reader_;
  JSignature static_type_;
  Computer computer_ = nullptr;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_FIELD_EVALUATOR_H_
