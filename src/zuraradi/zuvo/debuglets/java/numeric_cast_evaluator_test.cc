/*
 * Checks conversions between numeric kinds by putting a cast over an operand, evaluating it and
 * comparing a text that names both the kind and the value. The table of literals covers the
 * arithmetic. The cases after it cover what surrounds it: which evaluator the slot holds after a
 * success or a refusal, that the kind of the value, not the static type of the operand, picks the
 * conversion, and how errors come out. Those on kinds and errors use scripted operands, which can
 * declare one type and yield another.
 */
#include "zuraradi/zuvo/debuglets/java/numeric_cast_evaluator.h"

#include <jni.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/evaluator_testing.h"

namespace zuraradi::zuvo {
namespace {

using testing::CompileAndEvaluate;
using testing::Literal;
using testing::ScriptedOperand;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The value converted into T by a wrapper that ApplyNumericCast inserts over a literal.
template <typename T>
std::string ConvertedTo(JVariant value) {
  std::unique_ptr<ExpressionEvaluator> slot = Literal(std::move(value));
  FormatMessageModel error;
  // A refusal becomes text as well, so it shows up as a mismatch in its own row. A literal already
  // of type T is left unwrapped, so the same-type rows evaluate the literal itself.
  if (!ApplyNumericCast<T>(&slot, &error)) return "compile error: " + error.format;
  // Compiling the wrapper a second time would do no harm: its Compile only looks at the operand's
  // static type.
  return CompileAndEvaluate(slot.get());
}

TEST_CASE("NumericCastEvaluator converts with Java's rules") {
  using Convert = std::string (*)(JVariant);
  // Some rows worked through: 200 is 0xC8, which as a signed byte is 200 - 256 = -56. 300.7
  // becomes the int 300 and then 300 - 256 = 44. 3000000000.0 first saturates to 0x7FFFFFFF, whose
  // low byte 0xFF is -1. 16777217 lies halfway between the floats 16777216 and 16777218, and the
  // tie goes to the even significand, 16777216.
  const struct {
    JVariant source;
    // The target type is a template argument, so a row names it through the ConvertedTo
    // instantiation made for it.
    Convert convert;
    const char* expected;
  } kCases[] = {
      // integral narrowing keeps the low bits
      {JVariant::Int(200), ConvertedTo<jbyte>, "byte -56"},
      {JVariant::Int(-129), ConvertedTo<jbyte>, "byte 127"},
      {JVariant::Int(65535), ConvertedTo<jshort>, "short -1"},
      {JVariant::Int(-1), ConvertedTo<jchar>, "char 65535"},
      {JVariant::Long(4294967297LL), ConvertedTo<jint>, "int 1"},
      {JVariant::Long(std::numeric_limits<jlong>::min()), ConvertedTo<jint>, "int 0"},
      {JVariant::Char(0x1234), ConvertedTo<jbyte>, "byte 52"},
      // widening: sign-extended, and zero-extended from char
      {JVariant::Char('A'), ConvertedTo<jint>, "int 65"},
      {JVariant::Char(65535), ConvertedTo<jshort>, "short -1"},
      {JVariant::Char(65535), ConvertedTo<jlong>, "long 65535"},
      {JVariant::Byte(-1), ConvertedTo<jchar>, "char 65535"},
      {JVariant::Short(-32768), ConvertedTo<jlong>, "long -32768"},
      {JVariant::Short(-2), ConvertedTo<jchar>, "char 65534"},
      {JVariant::Byte(-128), ConvertedTo<jdouble>, "double -128"},
      // floating to integral: truncation toward zero, saturation, NaN gives 0
      {JVariant::Double(3.99), ConvertedTo<jint>, "int 3"},
      {JVariant::Double(-3.99), ConvertedTo<jint>, "int -3"},
      {JVariant::Double(kNaN), ConvertedTo<jint>, "int 0"},
      {JVariant::Double(3.0e9), ConvertedTo<jint>, "int 2147483647"},
      {JVariant::Double(kInf), ConvertedTo<jint>, "int 2147483647"},
      {JVariant::Double(-3.0e9), ConvertedTo<jint>, "int -2147483648"},
      {JVariant::Double(-kInf), ConvertedTo<jint>, "int -2147483648"},
      {JVariant::Double(-2147483648.9), ConvertedTo<jint>, "int -2147483648"},
      {JVariant::Double(2147483647.9), ConvertedTo<jint>, "int 2147483647"},
      {JVariant::Double(kNaN), ConvertedTo<jlong>, "long 0"},
      {JVariant::Double(1.0e19), ConvertedTo<jlong>, "long 9223372036854775807"},
      {JVariant::Double(-1.0e19), ConvertedTo<jlong>, "long -9223372036854775808"},
      {JVariant::Double(9223372036854775807.0), ConvertedTo<jlong>, "long 9223372036854775807"},
      {JVariant::Float(-0.0f), ConvertedTo<jint>, "int 0"},
      {JVariant::Float(std::numeric_limits<float>::infinity()), ConvertedTo<jlong>,
       "long 9223372036854775807"},
      {JVariant::Float(3.0e9f), ConvertedTo<jint>, "int 2147483647"},
      // byte, short and char go through int
      {JVariant::Double(300.7), ConvertedTo<jbyte>, "byte 44"},
      {JVariant::Double(3000000000.0), ConvertedTo<jbyte>, "byte -1"},
      {JVariant::Double(-1.5), ConvertedTo<jchar>, "char 65535"},
      {JVariant::Double(kNaN), ConvertedTo<jshort>, "short 0"},
      {JVariant::Float(70000.5f), ConvertedTo<jshort>, "short 4464"},
      {JVariant::Double(1.0e10), ConvertedTo<jchar>, "char 65535"},
      // into floating types: round to nearest, ties to even
      {JVariant::Int(16777217), ConvertedTo<jfloat>, "float 16777216"},
      {JVariant::Int(16777219), ConvertedTo<jfloat>, "float 16777220"},
      {JVariant::Long(9007199254740993LL), ConvertedTo<jdouble>, "double 9007199254740992"},
      {JVariant::Long(std::numeric_limits<jlong>::max()), ConvertedTo<jfloat>,
       "float 9.22337204e+18"},
      {JVariant::Double(1.0e40), ConvertedTo<jfloat>, "float inf"},
      {JVariant::Double(-1.0e40), ConvertedTo<jfloat>, "float -inf"},
      {JVariant::Double(kNaN), ConvertedTo<jfloat>, "float NaN"},
      {JVariant::Double(-0.0), ConvertedTo<jfloat>, "float -0"},
      {JVariant::Float(0.1f), ConvertedTo<jdouble>, "double 0.10000000149011612"},
      // into the same type: a copy
      {JVariant::Double(-0.0), ConvertedTo<jdouble>, "double -0"},
      {JVariant::Char(7), ConvertedTo<jchar>, "char 7"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.expected);
    // Comparing text lets NaN match NaN and tells -0 from 0, neither of which == on doubles would
    // do. The row is const, so the converter gets a copy it can move from.
    EXPECT_EQ(c.convert(JVariant(c.source)), std::string(c.expected));
  }
}

TEST_CASE("ApplyNumericCast leaves an operand of the target type alone") {
  std::unique_ptr<ExpressionEvaluator> slot = Literal(JVariant::Int(5));
  // Remembers the address alone; the slot keeps ownership.
  const ExpressionEvaluator* const before = slot.get();
  FormatMessageModel error;
  REQUIRE(ApplyNumericCast<jint>(&slot, &error));
  EXPECT_EQ(slot.get(), before);
  EXPECT_EQ(error.format, "");

  REQUIRE(ApplyNumericCast<jlong>(&slot, &error));
  // The literal lives on inside the wrapper, so the wrapper cannot happen to have the same
  // address.
  EXPECT_NE(slot.get(), before);
  EXPECT_EQ(slot->GetStaticType().type, JType::Long);
  EXPECT_EQ(slot->GetStaticType().object_signature, "");
  // No further Compile is needed, because ApplyNumericCast has already compiled the wrapper it
  // puts into the slot.
  EXPECT_EQ(testing::Show(slot->Evaluate(EvaluationContext{})), "long 5");
}

TEST_CASE("ApplyNumericCast refuses boolean and object operands and restores them") {
  // Each value is a copy, since the elements of an initializer list are const and the literal
  // takes its value by move.
  for (JVariant value : {JVariant::Boolean(1), JVariant::Null()}) {
    CAPTURE(testing::ShowValue(value));
    std::unique_ptr<ExpressionEvaluator> slot = Literal(std::move(value));
    const ExpressionEvaluator* const before = slot.get();
    FormatMessageModel error;
    EXPECT_FALSE(ApplyNumericCast<jdouble>(&slot, &error));
    // The wrapper had already taken the operand when its Compile failed; release_source hands back
    // the same object, not a copy.
    EXPECT_EQ(slot.get(), before);
    EXPECT_EQ(error.format, "Type mismatch");
    EXPECT(error.parameters.empty());
  }
}

TEST_CASE("NumericCastEvaluator converts from the kind the operand yields") {
  // Declared before the operand that counts into it, so that it outlives it.
  ScriptedOperand::Uses uses;
  // Statically an int, but it yields a long: the long's low 16 bits are kept.
  auto operand = std::make_unique<ScriptedOperand>(JSignature{JType::Int, ""},
                                                   JVariant::Long(0x100000001LL), &uses);
  NumericCastEvaluator<jshort> cast(std::move(operand));
  // The run-time kind leads to Cast<jlong>. Going by the static int would read the long as an int
  // and end in the internal error of site 116.
  EXPECT_EQ(CompileAndEvaluate(&cast), "short 1");
  EXPECT_EQ(uses.compiled, 0);  // the wrapper never compiles its operand
  EXPECT_EQ(uses.evaluated, 1);
}

TEST_CASE("NumericCastEvaluator reports an operand without a number as an internal error") {
  ScriptedOperand::Uses uses;
  // A void operand compiles; its values cannot be converted.
  NumericCastEvaluator<jint> from_void(
      std::make_unique<ScriptedOperand>(JSignature{JType::Void, ""}, JVariant(), &uses));
  // Compile refuses only boolean and object, so void gets as far as Evaluate, where it has no
  // conversion.
  EXPECT_EQ(CompileAndEvaluate(&from_void),
            "error: Internal error at $0:$1 numeric_cast_evaluator 105");
  // A numeric operand that yields a boolean.
  NumericCastEvaluator<jlong> from_boolean(std::make_unique<ScriptedOperand>(
      JSignature{JType::Int, ""}, JVariant::Boolean(1), &uses));
  // Compile saw the static int and agreed; the boolean is noticed only when its kind is switched
  // on.
  EXPECT_EQ(CompileAndEvaluate(&from_boolean),
            "error: Internal error at $0:$1 numeric_cast_evaluator 105");
}

TEST_CASE("NumericCastEvaluator passes an operand's error on unchanged") {
  ScriptedOperand::Uses uses;
  auto operand = std::make_unique<ScriptedOperand>(JSignature{JType::Int, ""}, JVariant::Int(1),
                                                   &uses);
  operand->FailEvaluation("Division by zero");
  NumericCastEvaluator<jdouble> cast(std::move(operand));
  // Evaluate returns the operand's error before it looks at a value, so nothing is added to the
  // text.
  EXPECT_EQ(CompileAndEvaluate(&cast), "error: Division by zero");
}

TEST_CASE("NumericCastEvaluator::Cast reads exactly its source kind") {
  EXPECT_EQ(testing::Show(NumericCastEvaluator<jint>::Cast<jlong>(JVariant::Long(-1))), "int -1");
  // Cast does not widen an int to the long it was told to read. Its site number differs from that
  // of an unsuitable kind, so the text tells the two failures apart.
  EXPECT_EQ(testing::Show(NumericCastEvaluator<jint>::Cast<jlong>(JVariant::Int(-1))),
            "error: Internal error at $0:$1 numeric_cast_evaluator 116");
}

}  // namespace
}  // namespace zuraradi::zuvo
