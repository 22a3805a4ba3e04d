/*
 * Checks the evaluator's results, static types and errors, mostly as text. Literal operands supply
 * an ordinary value, while a ScriptedOperand declares a static type separately from the value it
 * yields, so a test can check typing alone or make the two disagree. Most tests loop over a table
 * and build a new evaluator for each row, with CAPTURE naming the row when a check fails. An empty
 * string from CompileForTest means that compilation succeeded.
 */
#include "zuraradi/zuvo/debuglets/java/unary_expression_evaluator.h"

#include <jni.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/evaluator_testing.h"

namespace zuraradi::zuvo {
namespace {

using UnaryOp = UnaryJavaExpression::Type;
using testing::CompileAndEvaluate;
using testing::Literal;
using testing::ScriptedOperand;

TEST_CASE("UnaryExpressionEvaluator promotes and computes") {
  // The expected text holds type and value together, so "int 65" for the char 'A' proves the
  // promotion as well as the number. It also shows the sign of a zero, which a comparison with ==
  // would miss.
  const struct {
    UnaryOp op;
    JVariant operand;
    const char* expected;
  } kCases[] = {
      {UnaryOp::Plus, JVariant::Char('A'), "int 65"},
      {UnaryOp::Plus, JVariant::Short(-5), "int -5"},
      {UnaryOp::Plus, JVariant::Long(7), "long 7"},
      {UnaryOp::Plus, JVariant::Double(-0.0), "double -0"},
      {UnaryOp::Minus, JVariant::Byte(-128), "int 128"},
      {UnaryOp::Minus, JVariant::Char(65535), "int -65535"},
      {UnaryOp::Minus, JVariant::Int(std::numeric_limits<jint>::min()), "int -2147483648"},
      {UnaryOp::Minus, JVariant::Long(std::numeric_limits<jlong>::min()),
       "long -9223372036854775808"},
      {UnaryOp::Minus, JVariant::Double(0.0), "double -0"},
      {UnaryOp::Minus, JVariant::Float(-0.0f), "float 0"},
      {UnaryOp::Minus, JVariant::Double(std::numeric_limits<double>::quiet_NaN()), "double NaN"},
      {UnaryOp::Minus, JVariant::Float(std::numeric_limits<float>::infinity()), "float -inf"},
      {UnaryOp::BitwiseComplement, JVariant::Int(0), "int -1"},
      {UnaryOp::BitwiseComplement, JVariant::Long(5), "long -6"},
      {UnaryOp::BitwiseComplement, JVariant::Char(0), "int -1"},
      {UnaryOp::BitwiseComplement, JVariant::Byte(-1), "int 0"},
      {UnaryOp::LogicalComplement, JVariant::Boolean(1), "boolean false"},
      {UnaryOp::LogicalComplement, JVariant::Boolean(0), "boolean true"},
      {UnaryOp::LogicalComplement, JVariant::Boolean(2), "boolean false"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.expected);
    // Compile may replace the operand and sets the computer, so an evaluator is not reused between
    // rows. The operand is copied because the table is const.
    UnaryExpressionEvaluator evaluator(c.op, Literal(JVariant(c.operand)));
    EXPECT_EQ(CompileAndEvaluate(&evaluator), std::string(c.expected));
  }
}

TEST_CASE("UnaryExpressionEvaluator: '1 / -z' is negative infinity for a double z of 0.0") {
  // -z must be negative zero, not zero: the division tells them apart.
  UnaryExpressionEvaluator minus(UnaryOp::Minus, Literal(JVariant::Double(0.0)));
  // Evaluate calls through a pointer that only a successful Compile sets, so the test stops here
  // on failure.
  REQUIRE_EQ(testing::CompileForTest(&minus), "");
  const ErrorOr<JVariant> negated = minus.Evaluate(EvaluationContext{});
  REQUIRE_FALSE(negated.is_error());
  jdouble value = 1;
  REQUIRE(negated.value().get(&value));
  // In IEEE 754 arithmetic 1 / -0.0 is negative infinity, while 1 / 0.0 would be positive
  // infinity.
  EXPECT_EQ(testing::ShowValue(JVariant::Double(1 / value)), "double -inf");
}

TEST_CASE("UnaryExpressionEvaluator refuses operands its operator does not take") {
  // Rows give only a static type, because the refusal depends on nothing else. Each operator is
  // paired with types that fall outside the cases its helper accepts.
  const struct {
    UnaryOp op;
    JSignature operand;
  } kCases[] = {
      {UnaryOp::LogicalComplement, {JType::Int, ""}},  // '!1'
      {UnaryOp::LogicalComplement, {JType::Object, ""}},
      {UnaryOp::BitwiseComplement, {JType::Double, ""}},  // '~1.5'
      {UnaryOp::BitwiseComplement, {JType::Float, ""}},
      {UnaryOp::BitwiseComplement, {JType::Boolean, ""}},
      {UnaryOp::BitwiseComplement, {JType::Void, ""}},
      {UnaryOp::Minus, {JType::Boolean, ""}},  // '-true'
      {UnaryOp::Minus, {JType::Void, ""}},
      {UnaryOp::Plus, {JType::Object, "Ljava/lang/Object;"}},  // '+o'
  };
  for (const auto& c : kCases) {
    CAPTURE(static_cast<int>(c.op));
    CAPTURE(TypeNameFromSignature(c.operand));
    ScriptedOperand::Uses uses;
    // The operand carries an empty JVariant, which does no harm: compilation fails, and the test
    // never evaluates.
    UnaryExpressionEvaluator evaluator(
        c.op, std::make_unique<ScriptedOperand>(c.operand, JVariant(), &uses));
    // The text is the same for every row, whichever of the three helpers refuses the operand.
    EXPECT_EQ(testing::CompileForTest(&evaluator), "compile error: Type mismatch");
  }
}

TEST_CASE("UnaryExpressionEvaluator's static types") {
  // Char, byte and short operands must come out as int, while long, float, double and boolean keep
  // their type.
  const struct {
    UnaryOp op;
    JType operand;
    JType result;
  } kCases[] = {
      {UnaryOp::Plus, JType::Char, JType::Int},
      {UnaryOp::Minus, JType::Byte, JType::Int},
      {UnaryOp::Minus, JType::Short, JType::Int},
      {UnaryOp::Minus, JType::Long, JType::Long},
      {UnaryOp::Plus, JType::Float, JType::Float},
      {UnaryOp::Minus, JType::Double, JType::Double},
      {UnaryOp::BitwiseComplement, JType::Char, JType::Int},
      {UnaryOp::BitwiseComplement, JType::Long, JType::Long},
      {UnaryOp::LogicalComplement, JType::Boolean, JType::Boolean},
  };
  for (const auto& c : kCases) {
    CAPTURE(static_cast<int>(c.op));
    CAPTURE(static_cast<int>(c.operand));
    // Declared before the evaluator so that it outlives the operand, which is given its address.
    ScriptedOperand::Uses uses;
    UnaryExpressionEvaluator evaluator(
        c.op, std::make_unique<ScriptedOperand>(JSignature{c.operand, ""}, JVariant(), &uses));
    // Needed before the type is read: until a successful Compile, GetStaticType returns the
    // initial Object.
    REQUIRE_EQ(testing::CompileForTest(&evaluator), "");
    EXPECT_EQ(static_cast<int>(evaluator.GetStaticType().type), static_cast<int>(c.result));
    // The operand must be compiled exactly once, also in the rows where a numeric cast is applied
    // to it after its own compilation.
    EXPECT_EQ(uses.compiled, 1);
  }
}

TEST_CASE("UnaryExpressionEvaluator passes errors on and flags values of the wrong kind") {
  ScriptedOperand::Uses uses;
  auto failing = std::make_unique<ScriptedOperand>(JSignature{JType::Int, ""}, JVariant(), &uses);
  // The operand is an int, so Minus also applies the numeric cast to it. The scripted error has to
  // come through both unchanged.
  failing->FailEvaluation("Division by zero");
  UnaryExpressionEvaluator minus(UnaryOp::Minus, std::move(failing));
  EXPECT_EQ(CompileAndEvaluate(&minus), "error: Division by zero");

  // The placeholders $0 and $1 stay unfilled in this text; the unit name and the site number
  // follow as parameters.
  const std::string prefix = "error: Internal error at $0:$1 unary_expression_evaluator ";
  // Long and boolean operands compile without a numeric cast, so the wrong value reaches the
  // computer itself and its get fails. Plus has no row because its computer does not check the
  // kind.
  const struct {
    UnaryOp op;
    JType static_type;
    const char* expected;
  } kCases[] = {
      {UnaryOp::Minus, JType::Long, "188"},
      {UnaryOp::BitwiseComplement, JType::Long, "200"},
      {UnaryOp::LogicalComplement, JType::Boolean, "170"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.expected);
    // Statically as declared, but the operand yields a float.
    UnaryExpressionEvaluator evaluator(
        c.op, std::make_unique<ScriptedOperand>(JSignature{c.static_type, ""},
                                                JVariant::Float(1), &uses));
    // The number at the end shows which computer noticed the mismatch, for example 188 for Minus.
    EXPECT_EQ(CompileAndEvaluate(&evaluator), prefix + c.expected);
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
