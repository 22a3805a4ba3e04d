// Numeric conversion in the expression language. Every conversion between numeric types (explicit
// primitive casts, binary and unary numeric promotion, the branches of ?:, array indexes) is a
// NumericCastEvaluator<T> inserted into the evaluator tree at compile time; the operators never
// convert while evaluating. T is one of jbyte, jchar, jshort, jint, jlong, jfloat, jdouble.
//
// The conversions are Java's: integral narrowing keeps the low bits, integral widening sign- or
// (from char) zero-extends, int and long to float and long to double round to nearest, float and
// double to an integral type truncate toward zero and saturate (NaN gives 0; byte, short and char
// go through int first).
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_NUMERIC_CAST_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_NUMERIC_CAST_EVALUATOR_H_

#include <jni.h>

#include <memory>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {
namespace numeric_internal {

// The JType of each numeric JNI type and the JVariant holding one.
template <typename T>
struct NumericType;
template <>
struct NumericType<jbyte> {
  static constexpr JType kJType = JType::Byte;
  static JVariant Make(jbyte value) { return JVariant::Byte(value); }
};
template <>
struct NumericType<jchar> {
  static constexpr JType kJType = JType::Char;
  static JVariant Make(jchar value) { return JVariant::Char(value); }
};
template <>
struct NumericType<jshort> {
  static constexpr JType kJType = JType::Short;
  static JVariant Make(jshort value) { return JVariant::Short(value); }
};
template <>
struct NumericType<jint> {
  static constexpr JType kJType = JType::Int;
  static JVariant Make(jint value) { return JVariant::Int(value); }
};
template <>
struct NumericType<jlong> {
  static constexpr JType kJType = JType::Long;
  static JVariant Make(jlong value) { return JVariant::Long(value); }
};
template <>
struct NumericType<jfloat> {
  static constexpr JType kJType = JType::Float;
  static JVariant Make(jfloat value) { return JVariant::Float(value); }
};
template <>
struct NumericType<jdouble> {
  static constexpr JType kJType = JType::Double;
  static JVariant Make(jdouble value) { return JVariant::Double(value); }
};

}  // namespace numeric_internal

// Wraps an already compiled operand and converts each value it yields into T, reading the value by
// its run-time kind.
template <typename T>
class NumericCastEvaluator : public ExpressionEvaluator {
 public:
  explicit NumericCastEvaluator(std::unique_ptr<ExpressionEvaluator> source);

  // Fails with "Type mismatch" when the operand's static type is boolean or object. The operand is
  // not compiled again; `readers_factory` is not used.
  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override;
  const JSignature& GetStaticType() const override { return static_type_; }
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override;

  // Converts a value of kind S into T.
  template <typename S>
  static ErrorOr<JVariant> Cast(const JVariant& source);

  // Gives the operand back, leaving the wrapper empty (for undoing a failed insertion).
  std::unique_ptr<ExpressionEvaluator> release_source() { return std::move(source_); }

 private:
  std::unique_ptr<ExpressionEvaluator> source_;
  const JSignature static_type_;
};

// Makes sure the operand in `slot` yields T: an operand of static type T stays; any other is
// wrapped in a compiled NumericCastEvaluator<T>. When the wrapper does not compile ("Type
// mismatch" in `error_message`) the operand is put back into `slot` and the result is false.
template <typename T>
bool ApplyNumericCast(std::unique_ptr<ExpressionEvaluator>* slot,
                      FormatMessageModel* error_message);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_NUMERIC_CAST_EVALUATOR_H_
