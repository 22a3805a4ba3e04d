// TypeCastOperatorEvaluator: "(T) operand". Compile decides which of three casts it is and refuses
// the rest:
//   - between numeric types: a numeric conversion to T is put in front of the operand (none when
//     the operand already has type T);
//   - "boolean" of a boolean: the value passes unchanged;
//   - a reference cast of an object to the class T names, resolved once through the readers factory
//     and tested on every evaluation with IsInstanceOf. A null operand casts to null.
// Boxing, unboxing and casts where either side is an array are refused. Messages name the operand
// by its declared type, never by the run-time class of its value.
//
// The class of a reference cast is held as a global reference from the moment Compile has it until
// the evaluator is destroyed, also when Compile fails afterwards.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_TYPE_CAST_OPERATOR_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_TYPE_CAST_OPERATOR_EVALUATOR_H_

#include <jni.h>

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"

namespace zuraradi::zuvo {

// With the operand's type name and T as written.
inline constexpr char TypeCastCompileInvalid[] = "Inconvertible types found: $0 required: $1";
inline constexpr char TypeCastUnsupported[] = "Unsupported Java type cast from $0 to $1";
inline constexpr char TypeCastEvaluateInvalid[] = "$0 cannot be cast to $1";

// The JType of a primitive type name ("boolean", "byte", "char", "short", "int", "long", "float",
// "double"; exact and case-sensitive). Any other name ("void" too) returns false and leaves
// `type` alone.
bool PrimitiveTypeNameToJType(const std::string& type_name, JType* type);

class TypeCastOperatorEvaluator : public ExpressionEvaluator {
 public:
  // `target_type_name` is T exactly as written ("int", "String", "java.util.Map").
  TypeCastOperatorEvaluator(std::unique_ptr<ExpressionEvaluator> source,
                            const std::string& target_type_name);
  TypeCastOperatorEvaluator(const TypeCastOperatorEvaluator&) = delete;
  TypeCastOperatorEvaluator& operator=(const TypeCastOperatorEvaluator&) = delete;
  ~TypeCastOperatorEvaluator() override;

  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override;
  const JSignature& GetStaticType() const override { return static_type_; }
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override;

 private:
  using Computer = ErrorOr<JVariant> (TypeCastOperatorEvaluator::*)(const JVariant&) const;

  // A cast to "boolean" of a numeric operand, or to a numeric type of a boolean operand.
  bool IsInvalidPrimitiveBooleanTypeConversion() const;
  // Whether the cast's type or the operand's is an array type.
  bool IsEitherTypeObjectArray() const;
  // The rest of a reference cast once `cls` (a local reference, not deleted here) is found.
  bool CompileReferenceCast(jclass cls, FormatMessageModel* error_message);
  // The operand's type name and T, the parameters of every message.
  FormatMessageModel CastMessage(const char* format) const;

  ErrorOr<JVariant> DoNothingComputer(const JVariant& source) const;
  ErrorOr<JVariant> ObjectTypeComputer(const JVariant& source) const;

  std::unique_ptr<ExpressionEvaluator> source_;
  JSignature static_type_{JType::Object, ""};
  const std::string target_type_name_;
  jclass target_class_ = nullptr;  // global reference, owned; set for a reference cast
  Computer computer_ = nullptr;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_TYPE_CAST_OPERATOR_EVALUATOR_H_
