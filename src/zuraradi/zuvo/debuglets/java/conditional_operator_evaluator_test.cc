/*
 * Checks the conditional operator's typing, its errors and its choice of branch, then the literal
 * evaluator that supplies many of the operands. Scripted operands declare any static type, can be
 * told to fail at compile or evaluation, and count their uses, so a test can tell which
 * sub-expressions were reached. Results are compared as short texts such as "long 1" or "error:
 * ...", which show kind and value together.
 */
#include "zuraradi/zuvo/debuglets/java/conditional_operator_evaluator.h"

#include <jni.h>

#include <memory>
#include <string>
#include <utility>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/evaluator_testing.h"
#include "zuraradi/zuvo/debuglets/java/literal_evaluator.h"

namespace zuraradi::zuvo {
namespace {

using testing::CompileAndEvaluate;
using testing::Literal;
using testing::ScriptedOperand;

// For tests that look at types only: the operand carries a default value that is not meant to be
// evaluated. The counter is passed as a raw pointer, so callers declare it before the evaluator
// and it outlives the operand.
std::unique_ptr<ExpressionEvaluator> TypedBranch(JSignature type, ScriptedOperand::Uses* uses) {
  return std::make_unique<ScriptedOperand>(std::move(type), JVariant(), uses);
}

TEST_CASE("ConditionalOperatorEvaluator types its branches") {
  const JSignature kString{JType::Object, "Ljava/lang/String;"};
  const struct {
    JSignature if_true;
    JSignature if_false;
    // Two char, or byte with short, widen to int, the smallest result of numeric promotion. An
    // empty object signature means an unknown class. The null literal has one as well, so 'c ? s :
    // null' does not keep String.
    JSignature result;
  } kCases[] = {
      {{JType::Int, ""}, {JType::Long, ""}, {JType::Long, ""}},  // 'c ? 1 : 2L'
      {{JType::Int, ""}, {JType::Float, ""}, {JType::Float, ""}},
      {{JType::Float, ""}, {JType::Double, ""}, {JType::Double, ""}},
      {{JType::Char, ""}, {JType::Char, ""}, {JType::Int, ""}},
      {{JType::Byte, ""}, {JType::Short, ""}, {JType::Int, ""}},
      {{JType::Boolean, ""}, {JType::Boolean, ""}, {JType::Boolean, ""}},
      {kString, kString, kString},
      {kString, {JType::Object, "Ljava/lang/Object;"}, {JType::Object, ""}},
      {kString, {JType::Object, ""}, {JType::Object, ""}},  // 'c ? s : null'
      {{JType::Object, "[I"}, {JType::Object, "[I"}, {JType::Object, "[I"}},
  };
  for (const auto& c : kCases) {
    CAPTURE(TypeNameFromSignature(c.if_true));
    CAPTURE(TypeNameFromSignature(c.if_false));
    ScriptedOperand::Uses uses;
    ConditionalOperatorEvaluator evaluator(TypedBranch({JType::Boolean, ""}, &uses),
                                           TypedBranch(c.if_true, &uses), TypedBranch(c.if_false, &uses));
    // An empty string means that the compile succeeded.
    REQUIRE_EQ(testing::CompileForTest(&evaluator), "");
    EXPECT_EQ(static_cast<int>(evaluator.GetStaticType().type), static_cast<int>(c.result.type));
    EXPECT_EQ(evaluator.GetStaticType().object_signature, c.result.object_signature);
    // The three operands share one counter, so 3 is the sum over condition and both branches.
    EXPECT_EQ(uses.compiled, 3);
    EXPECT_FALSE(evaluator.GetStaticValue().has_value());
  }
}

TEST_CASE("ConditionalOperatorEvaluator refuses mixed or non-boolean conditions") {
  // The first four fail on their branches and the last two on the condition, although the branches
  // of those two match. The message is the same for both, so it does not tell which part was
  // wrong.
  const struct {
    JSignature condition;
    JSignature if_true;
    JSignature if_false;
  } kCases[] = {
      {{JType::Boolean, ""}, {JType::Int, ""}, {JType::Object, ""}},  // 'c ? 1 : null'
      {{JType::Boolean, ""}, {JType::Boolean, ""}, {JType::Int, ""}},  // 'c ? true : 1'
      {{JType::Boolean, ""}, {JType::Object, "Ljava/lang/String;"}, {JType::Double, ""}},
      {{JType::Boolean, ""}, {JType::Object, ""}, {JType::Boolean, ""}},
      {{JType::Int, ""}, {JType::Int, ""}, {JType::Int, ""}},  // '1 ? 2 : 3'
      {{JType::Object, ""}, {JType::Boolean, ""}, {JType::Boolean, ""}},
  };
  for (const auto& c : kCases) {
    CAPTURE(TypeNameFromSignature(c.condition));
    CAPTURE(TypeNameFromSignature(c.if_true));
    CAPTURE(TypeNameFromSignature(c.if_false));
    ScriptedOperand::Uses uses;
    ConditionalOperatorEvaluator evaluator(TypedBranch(c.condition, &uses), TypedBranch(c.if_true, &uses),
                                           TypedBranch(c.if_false, &uses));
    EXPECT_EQ(testing::CompileForTest(&evaluator), "compile error: Type mismatch");
  }
}

TEST_CASE("ConditionalOperatorEvaluator keeps the first sub-expression's compile error") {
  ScriptedOperand::Uses uses;
  auto if_true = std::make_unique<ScriptedOperand>(JSignature{JType::Int, ""}, JVariant(), &uses);
  if_true->FailCompile("first");
  auto if_false = std::make_unique<ScriptedOperand>(JSignature{JType::Int, ""}, JVariant(), &uses);
  if_false->FailCompile("second");
  ConditionalOperatorEvaluator evaluator(Literal(JVariant::Boolean(1)), std::move(if_true),
                                         std::move(if_false));
  EXPECT_EQ(testing::CompileForTest(&evaluator), "compile error: first");
  // The literal condition does not use this counter, so the 1 is the true branch's failed compile;
  // the false branch was not reached.
  EXPECT_EQ(uses.compiled, 1);
}

// Puts an operand that fails when evaluated in the branch not chosen, once on each side. Reaching
// it would turn the result into an error.
TEST_CASE("ConditionalOperatorEvaluator evaluates only the chosen branch") {
  for (const bool condition : {true, false}) {
    CAPTURE(condition);
    ScriptedOperand::Uses failing_uses;
    // Typed long so that the other branch, an int 1, has to be promoted: the result must read
    // "long 1" even though the long branch does not run.
    auto failing =
        std::make_unique<ScriptedOperand>(JSignature{JType::Long, ""}, JVariant(), &failing_uses);
    failing->FailEvaluation("Null pointer dereference");
    // 'c ? 1 : x' when c is true, 'c ? x : 1' when it is false; the int 1 is promoted to long.
    std::unique_ptr<ExpressionEvaluator> one = Literal(JVariant::Int(1));
    // Both selections test the same condition and move only the arm they pick, so each pointer is
    // moved exactly once.
    ConditionalOperatorEvaluator evaluator(Literal(JVariant::Boolean(condition)),
                                           condition ? std::move(one) : std::move(failing),
                                           condition ? std::move(failing) : std::move(one));
    EXPECT_EQ(CompileAndEvaluate(&evaluator), "long 1");
    EXPECT_EQ(failing_uses.evaluated, 0);
  }

  // The opposite case: when the failing operand is the chosen branch, its error is the result.
  ScriptedOperand::Uses uses;
  auto failing = std::make_unique<ScriptedOperand>(JSignature{JType::Int, ""}, JVariant(), &uses);
  failing->FailEvaluation("Null pointer dereference");
  ConditionalOperatorEvaluator chosen(Literal(JVariant::Boolean(1)), std::move(failing),
                                      Literal(JVariant::Int(2)));
  EXPECT_EQ(CompileAndEvaluate(&chosen), "error: Null pointer dereference");
}

TEST_CASE("ConditionalOperatorEvaluator yields a char branch as its code") {
  // A zero condition picks the second branch. Char is unsigned, so 65535 widens to int 65535 and
  // not to -1.
  ConditionalOperatorEvaluator evaluator(Literal(JVariant::Boolean(0)),
                                         Literal(JVariant::Char('x')),
                                         Literal(JVariant::Char(65535)));
  EXPECT_EQ(CompileAndEvaluate(&evaluator), "int 65535");
}

TEST_CASE("ConditionalOperatorEvaluator passes on a condition error and flags a non-boolean one") {
  ScriptedOperand::Uses uses;
  auto failing =
      std::make_unique<ScriptedOperand>(JSignature{JType::Boolean, ""}, JVariant(), &uses);
  // The condition's own error must come through unchanged, with neither branch's value in its
  // place.
  failing->FailEvaluation("Division by zero");
  ConditionalOperatorEvaluator failed(std::move(failing), Literal(JVariant::Int(1)),
                                      Literal(JVariant::Int(2)));
  EXPECT_EQ(CompileAndEvaluate(&failed), "error: Division by zero");

  // The operand declares boolean but yields an int 1, so Compile accepts it and only Evaluate
  // notices. The expected text shows the message format with $0 and $1 unfilled, followed by the
  // two parameters.
  ConditionalOperatorEvaluator wrong_kind(
      std::make_unique<ScriptedOperand>(JSignature{JType::Boolean, ""}, JVariant::Int(1), &uses),
      Literal(JVariant::Int(1)), Literal(JVariant::Int(2)));
  EXPECT_EQ(CompileAndEvaluate(&wrong_kind),
            "error: Internal error at $0:$1 conditional_operator_evaluator 186");
}

TEST_CASE("LiteralEvaluator yields its value and reports it at compile time") {
  const struct {
    JVariant value;
    const char* shown;
    // The value's raw bits in a 64-bit word. Narrower kinds are filled with zeros, not with their
    // sign: byte -1 gives 0xFF and int -2 gives 0xFFFFFFFE, while long -3 uses the full width.
    // Double -0.0 has only its top bit set, which read as a long is the smallest one. Float 1
    // gives its 32-bit pattern 0x3F800000.
    jlong word;
  } kCases[] = {
      {JVariant::Boolean(1), "boolean true", 1},
      {JVariant::Char(65535), "char 65535", 65535},
      {JVariant::Byte(-1), "byte -1", 0xFF},
      {JVariant::Int(-2), "int -2", 0xFFFFFFFE},
      {JVariant::Long(-3), "long -3", -3},
      {JVariant::Double(-0.0), "double -0", std::numeric_limits<jlong>::min()},
      {JVariant::Float(1.0f), "float 1", 0x3F800000},
      {JVariant::Null(), "object null", 0},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.shown);
    LiteralEvaluator literal(JVariant(c.value), JSignature{c.value.type(), ""});
    FormatMessageModel error;
    // A literal looks up no names, so it compiles without a readers factory.
    REQUIRE(literal.Compile(nullptr, &error));
    EXPECT_EQ(error.format, "");
    EXPECT_EQ(static_cast<int>(literal.GetStaticType().type), static_cast<int>(c.value.type()));
    const std::optional<jobject> word = literal.GetStaticValue();
    REQUIRE(word.has_value());
    // The jobject only carries the bits here. It is turned back into a number and must not be used
    // as a reference.
    EXPECT_EQ(reinterpret_cast<jlong>(*word), c.word);
    // Two evaluations, two independent values.
    EXPECT_EQ(testing::Show(literal.Evaluate(EvaluationContext{})), std::string(c.shown));
    EXPECT_EQ(testing::Show(literal.Evaluate(EvaluationContext{})), std::string(c.shown));
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
