/*
 * Builds binary expressions from literal or scripted operands and checks what they compile to,
 * what they evaluate to and which errors they give. Most cases are table rows: an operator, two
 * operands and the expected text or type. Literals serve where the computed value matters, while
 * scripted operands declare a static type, fail on demand, yield a value that contradicts their
 * type, or count their compilations and evaluations. Results are compared as text, either the type
 * name followed by the value or a message with an error prefix, so a wrong result type fails a
 * case even when the number is right.
 */
#include "zuraradi/zuvo/debuglets/java/binary_expression_evaluator.h"

#include <jni.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/evaluator_testing.h"

namespace zuraradi::zuvo {
namespace {

using Op = BinaryJavaExpression::Type;
using testing::CompileAndEvaluate;
using testing::Literal;
using testing::ScriptedOperand;

// The edges of each range, where arithmetic wraps. The minimum has no positive counterpart:
// -2147483648 divided by -1 would be 2147483648, one more than the int maximum.
constexpr jint kBinaryIntMin = std::numeric_limits<jint>::min();
constexpr jint kBinaryIntMax = std::numeric_limits<jint>::max();
constexpr jlong kBinaryLongMin = std::numeric_limits<jlong>::min();
constexpr jlong kBinaryLongMax = std::numeric_limits<jlong>::max();

// Compiles and evaluates in one go, so a row that fails in either phase comes back as text and not
// as a test abort. The variants are taken by value and moved into the operands, which the
// evaluator then owns.
std::string EvaluateBinary(Op op, JVariant left, JVariant right) {
  BinaryExpressionEvaluator evaluator(op, Literal(std::move(left)), Literal(std::move(right)));
  return CompileAndEvaluate(&evaluator);
}

// The empty object signature suits primitives. ObjectOf with an empty string makes an object type
// whose class is not known, which the tests below also need.
JSignature TypeOf(JType type) { return JSignature{type, ""}; }
JSignature ObjectOf(const char* signature) { return JSignature{JType::Object, signature}; }

// An operand of the given static type that is never evaluated in these tests.
std::unique_ptr<ExpressionEvaluator> TypedOperand(JSignature type) {
  // Static because the operand is handed a pointer to it and outlives this call. All operands made
  // here share the one counter, so its counts mean nothing and no test reads them.
  static ScriptedOperand::Uses unused;
  return std::make_unique<ScriptedOperand>(std::move(type), JVariant(), &unused);
}

// Both operands are promoted before the operation. Byte 100 + byte 100 is therefore int 200 and
// does not wrap at 127, and short -1 + char 65535 is 65534 because the short is sign-extended and
// the char zero-extended. Float 0.1f times double 10 shows the float's rounding error once it is
// widened, hence 1.0000000149011612.
TEST_CASE("BinaryExpressionEvaluator computes with Java's semantics") {
  // Shift distances keep their low five bits for an int left operand and the low six for a long.
  // Int 1 << 33 shifts by 1 and gives 2, 1 << -1 shifts by 31 and gives the int minimum, and the
  // long distance 0x100000001 also becomes 1. For -8 >>> 28 the top four bits of 0xFFFFFFF8
  // remain, which is 15.
  const struct {
    Op op;
    // The operand types matter as much as the values. The int minimum divided by int -1 is
    // expected to be an error, but with long -1 the division is done in long and gives 2147483648.
    // Multiplication has no such error: the long minimum times -1 wraps back to itself.
    JVariant left;
    JVariant right;
    // For the bitwise rows, 0xF0F0 & 0x0FF0 leaves 0x00F0, or 240. Byte -128 sign-extended to long
    // already has bit 40 set, so OR with 1 << 40 changes nothing. Char 65535 becomes 0x0000FFFF,
    // and XOR with -1 gives 0xFFFF0000, or -65536.
    const char* expected;
  } kCases[] = {
      // promotion of the operands
      {Op::Add, JVariant::Char('a'), JVariant::Int(1), "int 98"},
      {Op::Add, JVariant::Byte(100), JVariant::Byte(100), "int 200"},
      {Op::Add, JVariant::Short(-1), JVariant::Char(65535), "int 65534"},
      {Op::Add, JVariant::Int(1), JVariant::Long(2), "long 3"},
      {Op::Div, JVariant::Int(1), JVariant::Float(2.0f), "float 0.5"},
      {Op::Mul, JVariant::Float(0.1f), JVariant::Double(10), "double 1.0000000149011612"},
      // wrap-around
      {Op::Add, JVariant::Int(kBinaryIntMax), JVariant::Int(1), "int -2147483648"},
      {Op::Add, JVariant::Long(kBinaryLongMax), JVariant::Int(1), "long -9223372036854775808"},
      {Op::Sub, JVariant::Int(kBinaryIntMin), JVariant::Int(1), "int 2147483647"},
      {Op::Mul, JVariant::Int(65536), JVariant::Int(65536), "int 0"},
      {Op::Mul, JVariant::Long(kBinaryLongMin), JVariant::Long(-1), "long -9223372036854775808"},
      // integer division and remainder
      {Op::Div, JVariant::Int(7), JVariant::Int(2), "int 3"},
      {Op::Div, JVariant::Int(-7), JVariant::Int(2), "int -3"},
      {Op::Mod, JVariant::Int(-7), JVariant::Int(2), "int -1"},
      {Op::Mod, JVariant::Int(7), JVariant::Int(-2), "int 1"},
      {Op::Div, JVariant::Int(5), JVariant::Int(0), "error: Division by zero"},
      {Op::Mod, JVariant::Int(5), JVariant::Long(0), "error: Division by zero"},
      {Op::Div, JVariant::Int(kBinaryIntMin), JVariant::Int(-1), "error: Integer division overflow"},
      {Op::Mod, JVariant::Int(kBinaryIntMin), JVariant::Int(-1), "error: Integer division overflow"},
      {Op::Div, JVariant::Long(kBinaryLongMin), JVariant::Int(-1), "error: Integer division overflow"},
      {Op::Mod, JVariant::Long(kBinaryLongMin), JVariant::Long(-1), "error: Integer division overflow"},
      {Op::Div, JVariant::Int(kBinaryIntMin), JVariant::Long(-1), "long 2147483648"},
      // floating division and remainder
      {Op::Div, JVariant::Double(5.0), JVariant::Int(0), "double inf"},
      {Op::Div, JVariant::Double(-5.0), JVariant::Int(0), "double -inf"},
      {Op::Mod, JVariant::Double(5.0), JVariant::Int(0), "double NaN"},
      {Op::Mod, JVariant::Double(-7.5), JVariant::Int(2), "double -1.5"},
      {Op::Mod, JVariant::Float(7.5f), JVariant::Float(-2.0f), "float 1.5"},
      // shifts: the left operand decides the type, the distance is masked
      {Op::ShiftLeft, JVariant::Int(1), JVariant::Int(33), "int 2"},
      {Op::ShiftLeft, JVariant::Long(1), JVariant::Int(65), "long 2"},
      {Op::ShiftRightS, JVariant::Int(-8), JVariant::Int(1), "int -4"},
      {Op::ShiftRightU, JVariant::Int(-8), JVariant::Int(28), "int 15"},
      {Op::ShiftLeft, JVariant::Int(1), JVariant::Long(2), "int 4"},
      {Op::ShiftLeft, JVariant::Long(1), JVariant::Int(2), "long 4"},
      {Op::ShiftLeft, JVariant::Int(1), JVariant::Long(0x100000001LL), "int 2"},
      {Op::ShiftLeft, JVariant::Int(1), JVariant::Int(-1), "int -2147483648"},
      {Op::ShiftRightU, JVariant::Byte(-1), JVariant::Int(28), "int 15"},
      {Op::ShiftRightU, JVariant::Long(-1), JVariant::Char(60), "long 15"},
      {Op::ShiftRightS, JVariant::Long(kBinaryLongMin), JVariant::Int(63), "long -1"},
      // comparisons
      {Op::Eq, JVariant::Int(1), JVariant::Double(1.0), "boolean true"},
      {Op::Eq, JVariant::Double(0.0), JVariant::Double(-0.0), "boolean true"},
      {Op::Lt, JVariant::Char('A'), JVariant::Char('B'), "boolean true"},
      {Op::Ge, JVariant::Long(kBinaryLongMin), JVariant::Int(0), "boolean false"},
      {Op::Gt, JVariant::Float(1.5f), JVariant::Long(1), "boolean true"},
      {Op::Le, JVariant::Int(kBinaryIntMin), JVariant::Int(kBinaryIntMin), "boolean true"},
      {Op::Ne, JVariant::Long(1LL << 40), JVariant::Float(1099511627776.0f), "boolean false"},
      // booleans
      {Op::BitwiseXor, JVariant::Boolean(1), JVariant::Boolean(1), "boolean false"},
      {Op::Eq, JVariant::Boolean(1), JVariant::Boolean(0), "boolean false"},
      {Op::Ne, JVariant::Boolean(1), JVariant::Boolean(0), "boolean true"},
      {Op::BitwiseAnd, JVariant::Boolean(1), JVariant::Boolean(1), "boolean true"},
      {Op::BitwiseOr, JVariant::Boolean(0), JVariant::Boolean(0), "boolean false"},
      {Op::ConditionalAnd, JVariant::Boolean(1), JVariant::Boolean(0), "boolean false"},
      {Op::ConditionalOr, JVariant::Boolean(0), JVariant::Boolean(1), "boolean true"},
      // integral bitwise operators
      {Op::BitwiseAnd, JVariant::Int(0xF0F0), JVariant::Short(0x0FF0), "int 240"},
      {Op::BitwiseOr, JVariant::Byte(-128), JVariant::Long(1LL << 40), "long -128"},
      {Op::BitwiseXor, JVariant::Char(65535), JVariant::Int(-1), "int -65536"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.expected);
    CAPTURE(static_cast<int>(c.op));
    // The rows are const, so both variants are copied here and EvaluateBinary moves from the
    // copies.
    EXPECT_EQ(EvaluateBinary(c.op, JVariant(c.left), JVariant(c.right)), std::string(c.expected));
  }
}

// Only compilation runs here, so the result type has to follow from the operands' static types
// alone. Arithmetic and integral bitwise operators take the promoted type of both sides, shifts
// the promoted type of the left side, and comparisons give boolean.
TEST_CASE("BinaryExpressionEvaluator fixes the result type at compile time") {
  const JSignature kString = ObjectOf("Ljava/lang/String;");
  const struct {
    Op op;
    JSignature left;
    JSignature right;
    // A bare JType is enough, since no operator in the table yields an object. Byte >> byte is
    // listed as int because the left operand is promoted even though the right one has no say in
    // the type.
    JType result;
  } kCases[] = {
      {Op::Add, TypeOf(JType::Int), TypeOf(JType::Long), JType::Long},
      {Op::Add, TypeOf(JType::Byte), TypeOf(JType::Byte), JType::Int},
      {Op::Sub, TypeOf(JType::Char), TypeOf(JType::Short), JType::Int},
      {Op::Mul, TypeOf(JType::Long), TypeOf(JType::Float), JType::Float},
      {Op::Mod, TypeOf(JType::Double), TypeOf(JType::Byte), JType::Double},
      {Op::ShiftLeft, TypeOf(JType::Int), TypeOf(JType::Long), JType::Int},
      {Op::ShiftRightU, TypeOf(JType::Long), TypeOf(JType::Int), JType::Long},
      {Op::ShiftRightS, TypeOf(JType::Byte), TypeOf(JType::Byte), JType::Int},
      {Op::BitwiseAnd, TypeOf(JType::Int), TypeOf(JType::Long), JType::Long},
      {Op::BitwiseXor, TypeOf(JType::Char), TypeOf(JType::Short), JType::Int},
      {Op::BitwiseOr, TypeOf(JType::Boolean), TypeOf(JType::Boolean), JType::Boolean},
      {Op::Lt, TypeOf(JType::Int), TypeOf(JType::Double), JType::Boolean},
      {Op::Eq, kString, ObjectOf("Ljava/lang/Object;"), JType::Boolean},
      {Op::Ne, kString, ObjectOf(""), JType::Boolean},
      {Op::ConditionalAnd, TypeOf(JType::Boolean), TypeOf(JType::Boolean), JType::Boolean},
      // a void operand passes the numeric check; its value fails at evaluation
      {Op::Add, TypeOf(JType::Void), TypeOf(JType::Int), JType::Int},
  };
  for (const auto& c : kCases) {
    CAPTURE(static_cast<int>(c.op));
    CAPTURE(TypeNameFromSignature(c.left));
    CAPTURE(TypeNameFromSignature(c.right));
    BinaryExpressionEvaluator evaluator(c.op, TypedOperand(c.left), TypedOperand(c.right));
    // An empty string means that compilation succeeded. The static type is read only after this,
    // as compiling is what settles it.
    EXPECT_EQ(testing::CompileForTest(&evaluator), "");
    EXPECT_EQ(TypeNameFromSignature(evaluator.GetStaticType()),
              TypeNameFromSignature(TypeOf(c.result)));
    // Comparing two objects must not leak an operand's class into the boolean result, so the
    // object signature has to be empty for the String rows too.
    EXPECT_EQ(evaluator.GetStaticType().object_signature, "");
    // Compiling settles the type but offers no constant value for these operands.
    EXPECT_FALSE(evaluator.GetStaticValue().has_value());
  }
}

// The counterpart of the accepted types above: each row must be stopped at compile time, before an
// operand is evaluated. Boolean mixes with nothing else, so boolean ^ int is refused although
// boolean | boolean and char ^ short are both accepted, and equality does not compare an object
// with a primitive.
TEST_CASE("BinaryExpressionEvaluator refuses operand types its operator does not take") {
  const JSignature kString = ObjectOf("Ljava/lang/String;");
  const JSignature kObject = ObjectOf("Ljava/lang/Object;");
  const JSignature kBoolean = TypeOf(JType::Boolean);
  const JSignature kInt = TypeOf(JType::Int);
  const JSignature kDouble = TypeOf(JType::Double);
  const JSignature kFloat = TypeOf(JType::Float);
  const JSignature kLong = TypeOf(JType::Long);
  // There is no column for the expected message, as every row must give the same one.
  const struct {
    Op op;
    JSignature left;
    JSignature right;
  } kCases[] = {
      {Op::Add, kString, kString},       // no concatenation
      {Op::Add, kBoolean, kInt},         // 'true + 1'
      {Op::Sub, kInt, kObject},          //
      {Op::Mul, kDouble, kBoolean},      //
      {Op::Mod, kBoolean, kBoolean},     //
      {Op::ConditionalAnd, kInt, kInt},  // '1 && 2'
      {Op::ConditionalOr, kBoolean, kInt},
      {Op::ConditionalAnd, kObject, kObject},
      {Op::Lt, kObject, kObject},  // 'o < p'
      {Op::Ge, kString, kInt},
      {Op::Le, kBoolean, kBoolean},
      {Op::Eq, kBoolean, kInt},  // boolean against number
      {Op::Ne, kInt, kBoolean},
      {Op::Eq, kObject, kInt},  // object against primitive
      {Op::Ne, kBoolean, kString},
      {Op::BitwiseAnd, kDouble, kInt},  // '1.5 & 1'
      {Op::BitwiseOr, kInt, kFloat},
      {Op::BitwiseXor, kBoolean, kInt},
      {Op::BitwiseAnd, kObject, kObject},
      {Op::ShiftLeft, kDouble, kInt},  // '1.5 << 1'
      {Op::ShiftRightS, kInt, kFloat},
      {Op::ShiftRightU, kBoolean, kInt},
      {Op::ShiftLeft, kLong, kObject},
  };
  for (const auto& c : kCases) {
    CAPTURE(static_cast<int>(c.op));
    CAPTURE(TypeNameFromSignature(c.left));
    CAPTURE(TypeNameFromSignature(c.right));
    BinaryExpressionEvaluator evaluator(c.op, TypedOperand(c.left), TypedOperand(c.right));
    FormatMessageModel error;
    // Compile is called directly, not through CompileForTest, so that the message's format and its
    // parameters can be checked apart. The null first argument works only while neither the
    // evaluator nor its operands need it on this path.
    EXPECT_FALSE(evaluator.Compile(nullptr, &error));
    EXPECT_EQ(error.format, "Type mismatch");
    // The message has no placeholders to fill, so the operand types are not reported in it.
    EXPECT(error.parameters.empty());
  }
}

// Operands compile from left to right and the first failure ends compilation. Both operands are
// set to fail with different texts, so the message shows which one was reached first.
TEST_CASE("BinaryExpressionEvaluator keeps the first operand's compile error") {
  ScriptedOperand::Uses left_uses;
  ScriptedOperand::Uses right_uses;
  auto left = std::make_unique<ScriptedOperand>(TypeOf(JType::Int), JVariant(), &left_uses);
  left->FailCompile("Identifier $0 not found");
  auto right = std::make_unique<ScriptedOperand>(TypeOf(JType::Int), JVariant(), &right_uses);
  right->FailCompile("second");
  BinaryExpressionEvaluator evaluator(Op::Add, std::move(left), std::move(right));
  // The $0 stays as it is because the scripted failure supplies only a format text and no
  // parameters.
  EXPECT_EQ(testing::CompileForTest(&evaluator), "compile error: Identifier $0 not found");
  EXPECT_EQ(left_uses.compiled, 1);
  // A count of zero shows that the right operand was not even tried, which the message alone could
  // not prove: its error might have been produced and dropped.
  EXPECT_EQ(right_uses.compiled, 0);

  // Now the left operand compiles, so the right one's error has to come through. The counters
  // carry on from the first half, which is why no count is checked after this.
  auto good = std::make_unique<ScriptedOperand>(TypeOf(JType::Int), JVariant(), &left_uses);
  auto bad = std::make_unique<ScriptedOperand>(TypeOf(JType::Int), JVariant(), &right_uses);
  bad->FailCompile("second");
  BinaryExpressionEvaluator second(Op::Add, std::move(good), std::move(bad));
  EXPECT_EQ(testing::CompileForTest(&second), "compile error: second");
}

// The right operand always fails when evaluated, so evaluating it shows up in the result as well
// as in the count. With false on the left, && must give false and leave the count at 0, while &
// must evaluate the right side and return its error, although false & x could be decided without
// it.
TEST_CASE("BinaryExpressionEvaluator short-circuits only && and ||") {
  const struct {
    Op op;
    bool left;
    const char* expected;
    int right_evaluations;
  } kCases[] = {
      {Op::ConditionalAnd, false, "boolean false", 0},
      {Op::ConditionalOr, true, "boolean true", 0},
      {Op::ConditionalAnd, true, "error: failing operand", 1},
      {Op::ConditionalOr, false, "error: failing operand", 1},
      {Op::BitwiseAnd, false, "error: failing operand", 1},
      {Op::BitwiseOr, true, "error: failing operand", 1},
      {Op::Eq, true, "error: failing operand", 1},
  };
  for (const auto& c : kCases) {
    CAPTURE(static_cast<int>(c.op));
    CAPTURE(c.left);
    // Made anew for each row so that the count starts from zero, and declared before the evaluator
    // so that it outlives the operand pointing to it.
    ScriptedOperand::Uses uses;
    auto right = std::make_unique<ScriptedOperand>(TypeOf(JType::Boolean), JVariant(), &uses);
    right->FailEvaluation("failing operand");
    BinaryExpressionEvaluator evaluator(c.op, Literal(JVariant::Boolean(c.left)), std::move(right));
    EXPECT_EQ(CompileAndEvaluate(&evaluator), std::string(c.expected));
    EXPECT_EQ(uses.evaluated, c.right_evaluations);
  }
}

// The right operand is an int zero under a division. If it were evaluated and checked first, the
// result would be the division error, so the expected text and the zero count together pin down
// the order.
TEST_CASE("BinaryExpressionEvaluator returns the left operand's error without evaluating right") {
  ScriptedOperand::Uses left_uses;
  ScriptedOperand::Uses right_uses;
  auto left = std::make_unique<ScriptedOperand>(TypeOf(JType::Int), JVariant(), &left_uses);
  left->FailEvaluation("Null pointer dereference");
  auto right = std::make_unique<ScriptedOperand>(TypeOf(JType::Int), JVariant::Int(0),
                                                 &right_uses);
  BinaryExpressionEvaluator evaluator(Op::Div, std::move(left), std::move(right));
  EXPECT_EQ(CompileAndEvaluate(&evaluator), "error: Null pointer dereference");
  EXPECT_EQ(right_uses.evaluated, 0);
}

// Compilation believes an operand's declared type, so a value of another kind can only be noticed
// during evaluation. Each block sends such a value through a different group of operators and
// expects an error, not a silent conversion.
TEST_CASE("BinaryExpressionEvaluator reports values of the wrong kind as internal errors") {
  ScriptedOperand::Uses uses;
  // Declares one type and yields a value that may have another. All these operands share one
  // counter, which is not checked here.
  const auto yields = [&uses](JType type, JVariant value) {
    return std::make_unique<ScriptedOperand>(TypeOf(type), std::move(value), &uses);
  };
  // The placeholders appear unfilled in the evaluated text. Each block appends a number of its
  // own, which must match the evaluator's message exactly, so a change to those numbers has to be
  // made on both sides.
  const std::string prefix = "error: Internal error at $0:$1 binary_expression_evaluator ";
  {
    // A boolean-typed left operand of && that yields an int.
    BinaryExpressionEvaluator e(Op::ConditionalAnd, yields(JType::Boolean, JVariant::Int(1)),
                                Literal(JVariant::Boolean(1)));
    EXPECT_EQ(CompileAndEvaluate(&e), prefix + "479");
  }
  {
    // Both static types are int, so the addition is compiled for int. The long 1 would fit into an
    // int, yet it is refused and not narrowed.
    BinaryExpressionEvaluator e(Op::Add, yields(JType::Int, JVariant::Long(1)),
                                Literal(JVariant::Int(1)));
    EXPECT_EQ(CompileAndEvaluate(&e), prefix + "504");
  }
  {
    // The opposite direction: widening the int 1 to long would lose nothing, but promotion follows
    // the static types and the right side already claims to be long.
    BinaryExpressionEvaluator e(Op::Lt, Literal(JVariant::Long(1)),
                                yields(JType::Long, JVariant::Int(1)));
    EXPECT_EQ(CompileAndEvaluate(&e), prefix + "726");
  }
  {
    // The shift distance is checked separately from the left operand, which is a proper int here.
    BinaryExpressionEvaluator e(Op::ShiftLeft, Literal(JVariant::Int(1)),
                                yields(JType::Int, JVariant::Boolean(1)));
    EXPECT_EQ(CompileAndEvaluate(&e), prefix + "587");
  }
  {
    // Two boolean static types select the logical form of ^, and int 1 does not pass for true
    // there.
    BinaryExpressionEvaluator e(Op::BitwiseXor, yields(JType::Boolean, JVariant::Int(1)),
                                Literal(JVariant::Boolean(1)));
    EXPECT_EQ(CompileAndEvaluate(&e), prefix + "684");
  }
  {
    // Object equality reads both values before any JNI call.
    BinaryExpressionEvaluator e(Op::Eq, Literal(JVariant::Null()),
                                yields(JType::Object, JVariant::Int(0)));
    EXPECT_EQ(CompileAndEvaluate(&e), prefix + "632");
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
