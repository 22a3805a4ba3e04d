// The evaluators against the JVM itself: every binary and unary operator over every pair of
// operand types and every primitive conversion, on edge and seeded random values, compared with a
// generated Java method that applies the same operator (OperatorSemantics, built from
// testdata/generators/operator_semantics.cmake). Results must agree in kind and in every bit
// (NaN only as NaN); where Java throws ArithmeticException the evaluator reports "Division by
// zero", and the minimum divided by -1 is "Integer division overflow" on purpose.
#include <jni.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/binary_expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/evaluator_testing.h"
#include "zuraradi/zuvo/debuglets/java/numeric_cast_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/unary_expression_evaluator.h"

namespace zuraradi::zuvo {
namespace {

using Op = BinaryJavaExpression::Type;
using UnaryOp = UnaryJavaExpression::Type;
using testing::CompileAndEvaluate;
using testing::DebuggerTestEnv;
using testing::Literal;
using testing::ScopedLocalFrame;

constexpr char kFixtureClass[] = "com/vornel/zuraradi/zuvo/debuglets/java/OperatorSemantics";
// JNI signature letters, J being long. The position of a letter here is also the index of its
// inputs in the binary test.
constexpr char kNumericTypes[] = "BCSIJFD";
constexpr char kIntegralTypes[] = "BCSIJ";
// Fixed, so that a mismatch can be reproduced by running the test again.
constexpr uint64_t kRandomSeed = 20261216;
// Each round adds one long and one double, so this gives twelve random sources per type.
constexpr int kRandomValuesPerSource = 6;
constexpr size_t kMaxReportedMismatches = 12;

// A primitive value with its signature letter.
struct TypedPrimitive {
  // Says which member of `v` holds the value; reading another member would give a meaningless
  // operand.
  char type;
  jvalue v;
};

JVariant ToVariant(const TypedPrimitive& value) {
  switch (value.type) {
    case 'Z':
      return JVariant::Boolean(value.v.z);
    case 'B':
      return JVariant::Byte(value.v.b);
    case 'C':
      return JVariant::Char(value.v.c);
    case 'S':
      return JVariant::Short(value.v.s);
    case 'I':
      return JVariant::Int(value.v.i);
    case 'J':
      return JVariant::Long(value.v.j);
    case 'F':
      return JVariant::Float(value.v.f);
    default:
      return JVariant::Double(value.v.d);
  }
}

// An integral value widened to 64 bits as Java widens it.
int64_t Widened(const TypedPrimitive& value) {
  switch (value.type) {
    case 'B':
      return value.v.b;
    // jchar is unsigned, so 65535 stays 65535, while the signed byte, short and int extend their
    // sign.
    case 'C':
      return value.v.c;
    case 'S':
      return value.v.s;
    case 'I':
      return value.v.i;
    // Long is what remains: the caller asks only about divisions with an int or long result, which
    // rules out float and double operands.
    default:
      return value.v.j;
  }
}

// Java's binary numeric promotion. The tests run from the widest type down, so long with float
// gives float, and byte with char falls through to int.
char BinaryPromoted(char a, char b) {
  if (a == 'D' || b == 'D') return 'D';
  if (a == 'F' || b == 'F') return 'F';
  if (a == 'J' || b == 'J') return 'J';
  return 'I';
}

// Java's unary numeric promotion: byte, char and short become int, the others stay. It also gives
// the result type of a shift, which depends on the left operand alone.
char UnaryPromoted(char a) { return a == 'J' || a == 'F' || a == 'D' ? a : 'I'; }

// The generated class and its methods, called through JNI.
class JavaSemantics {
 public:
  // FindClass returns local references, so this object is usable only while the caller's local
  // frame is open, and on the thread that `env` belongs to.
  explicit JavaSemantics(JNIEnv* env) : env_(env) {
    fixture_ = env->FindClass(kFixtureClass);
    arithmetic_exception_ = env->FindClass("java/lang/ArithmeticException");
  }
  bool ok() const { return fixture_ != nullptr && arithmetic_exception_ != nullptr; }

  // The method's result as ShowValue writes it, "error: Division by zero" for an
  // ArithmeticException, or a text naming what went wrong.
  std::string Call(const std::string& name, const std::vector<TypedPrimitive>& args, char result) {
    // Builds the JNI descriptor, for example (IJ)J for an int and a long with a long result. The
    // result letter is part of the lookup, so a wrong one finds no method.
    std::string signature = "(";
    for (const TypedPrimitive& arg : args) signature += arg.type;
    signature += ")";
    signature += result;
    const jmethodID method = env_->GetStaticMethodID(fixture_, name.c_str(), signature.c_str());
    if (method == nullptr) {
      // A failed lookup leaves a NoSuchMethodError pending, which has to go before the next JNI
      // call. The text returned then counts as a mismatch instead of ending the run.
      env_->ExceptionClear();
      return "no Java method " + name + signature;
    }
    // Room for two operands, the most an operator takes; a longer `args` would run past the end.
    jvalue values[2] = {};
    for (size_t i = 0; i < args.size(); ++i) values[i] = args[i].v;
    JVariant value;
    // The call function has to fit the return type in the descriptor, so the same letter picks
    // both.
    switch (result) {
      case 'Z':
        value = JVariant::Boolean(env_->CallStaticBooleanMethodA(fixture_, method, values));
        break;
      case 'B':
        value = JVariant::Byte(env_->CallStaticByteMethodA(fixture_, method, values));
        break;
      case 'C':
        value = JVariant::Char(env_->CallStaticCharMethodA(fixture_, method, values));
        break;
      case 'S':
        value = JVariant::Short(env_->CallStaticShortMethodA(fixture_, method, values));
        break;
      case 'I':
        value = JVariant::Int(env_->CallStaticIntMethodA(fixture_, method, values));
        break;
      case 'J':
        value = JVariant::Long(env_->CallStaticLongMethodA(fixture_, method, values));
        break;
      case 'F':
        value = JVariant::Float(env_->CallStaticFloatMethodA(fixture_, method, values));
        break;
      default:
        value = JVariant::Double(env_->CallStaticDoubleMethodA(fixture_, method, values));
        break;
    }
    // Checked before `value` is used, since the value returned by a call that threw means nothing.
    if (jthrowable thrown = env_->ExceptionOccurred()) {
      // Cleared first because IsInstanceOf may not be called while an exception is pending.
      env_->ExceptionClear();
      const bool arithmetic = env_->IsInstanceOf(thrown, arithmetic_exception_);
      // Every integral division by zero comes through here, and without this each would leave a
      // reference in the frame until the test ends.
      env_->DeleteLocalRef(thrown);
      return arithmetic ? "error: Division by zero" : "unexpected Java exception";
    }
    return testing::ShowValue(value);
  }

  // `value` converted by Java into `type`.
  TypedPrimitive Cast(const TypedPrimitive& value, char type) {
    // For a double into an int this looks up cast_DI with the descriptor (D)I.
    const std::string name = std::string("cast_") + value.type + type;
    std::string signature = std::string("(") + value.type + ")" + type;
    const jmethodID method = env_->GetStaticMethodID(fixture_, name.c_str(), signature.c_str());
    TypedPrimitive out{type, {}};
    // A missing method is not reported here. The unary test asks for the same conversions through
    // Call, which does name a missing one.
    if (method == nullptr) {
      env_->ExceptionClear();
      return out;
    }
    const jvalue arg[1] = {value.v};
    switch (type) {
      case 'B':
        out.v.b = env_->CallStaticByteMethodA(fixture_, method, arg);
        break;
      case 'C':
        out.v.c = env_->CallStaticCharMethodA(fixture_, method, arg);
        break;
      case 'S':
        out.v.s = env_->CallStaticShortMethodA(fixture_, method, arg);
        break;
      case 'I':
        out.v.i = env_->CallStaticIntMethodA(fixture_, method, arg);
        break;
      case 'J':
        out.v.j = env_->CallStaticLongMethodA(fixture_, method, arg);
        break;
      case 'F':
        out.v.f = env_->CallStaticFloatMethodA(fixture_, method, arg);
        break;
      default:
        out.v.d = env_->CallStaticDoubleMethodA(fixture_, method, arg);
        break;
    }
    if (env_->ExceptionCheck()) env_->ExceptionClear();  // a conversion never throws
    return out;
  }

 private:
  JNIEnv* const env_;
  jclass fixture_ = nullptr;
  jclass arithmetic_exception_ = nullptr;
};

TypedPrimitive LongValue(jlong v) {
  TypedPrimitive value{'J', {}};
  value.v.j = v;
  return value;
}

TypedPrimitive DoubleValue(jdouble v) {
  TypedPrimitive value{'D', {}};
  value.v.d = v;
  return value;
}

// The inputs of one type: the edge values and seeded random ones, converted into the type by Java,
// without duplicates (by their bits).
std::vector<TypedPrimitive> InputsOf(char type, JavaSemantics* java) {
  // The sources are longs and doubles only. Java casts them into the wanted type, so the casts
  // under test take no part in making their own inputs.
  std::vector<TypedPrimitive> sources;
  // The limits of each integral type, 65535 being the largest char, and 2^31 as the first value
  // past int, where narrowing starts to lose bits.
  const jlong kLongEdges[] = {0,
                              1,
                              -1,
                              2,
                              -7,
                              std::numeric_limits<jbyte>::min(),
                              std::numeric_limits<jbyte>::max(),
                              std::numeric_limits<jshort>::min(),
                              std::numeric_limits<jshort>::max(),
                              65535,
                              std::numeric_limits<jint>::min(),
                              std::numeric_limits<jint>::max(),
                              jlong{1} << 31,
                              std::numeric_limits<jlong>::min(),
                              std::numeric_limits<jlong>::max()};
  for (jlong v : kLongEdges) sources.push_back(LongValue(v));
  // 2^31 and 2^63 are the first values past the int and long maximum, where truncation has to
  // saturate. The largest double and the smallest denormal become infinity and zero as floats.
  const jdouble kDoubleEdges[] = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  2.5,
                                  -7.5,
                                  65535.0,
                                  2147483648.0,     // 2^31
                                  9.2233720368547758e18,  // 2^63
                                  -9.2233720368547758e18,
                                  std::numeric_limits<jfloat>::max(),
                                  std::numeric_limits<jdouble>::max(),
                                  std::numeric_limits<jdouble>::denorm_min(),
                                  std::numeric_limits<jdouble>::infinity(),
                                  -std::numeric_limits<jdouble>::infinity(),
                                  std::numeric_limits<jdouble>::quiet_NaN()};
  for (jdouble v : kDoubleEdges) sources.push_back(DoubleValue(v));

  // Adding the letter gives each type a sequence of its own, and the same one in both tests.
  std::mt19937_64 random(kRandomSeed + static_cast<uint64_t>(type));
  for (int i = 0; i < kRandomValuesPerSource; ++i) {
    // The remainder runs from 0 to 2000, so the small values lie between -1000 and 1000.
    const uint64_t bits = random();
    // Half full-width, half small magnitudes, where the operators' results stay interesting.
    const jlong v = i % 2 == 0 ? static_cast<jlong>(bits) : static_cast<jlong>(bits % 2001) - 1000;
    sources.push_back(LongValue(v));
    // The exponent runs from -20 to 59, so the doubles reach from small fractions to magnitudes
    // near 2^59, many of them too large for an int but none for a long.
    const double scale = std::ldexp(1.0, static_cast<int>(random() % 80) - 20);
    // The C++ standard fixes the engine's output but not this distribution's, so the random
    // doubles may differ between standard libraries despite the seed.
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    sources.push_back(DoubleValue(uniform(random) * scale));
  }

  std::vector<TypedPrimitive> inputs;
  std::set<std::pair<char, uint64_t>> seen;
  for (const TypedPrimitive& source : sources) {
    const TypedPrimitive value = source.type == type ? source : java->Cast(source, type);
    uint64_t bits = 0;
    std::memcpy(&bits, &value.v, sizeof(bits));
    // For long inputs, the double 65535.0 casts to the 65535 already taken from the long edges and
    // is dropped. Comparing bits instead of using == keeps 0.0 and -0.0 as two inputs, and both
    // matter to division.
    if (seen.insert({type, bits}).second) inputs.push_back(value);
  }
  return inputs;
}

// Collects mismatches, reporting the first few in full.
class Mismatches {
 public:
  void Check(const std::string& what, const std::string& ours, const std::string& java) {
    ++compared_;
    if (ours == java) return;
    ++count_;
    // Only the text is capped; the count goes on, so the report still gives the full number of
    // mismatches.
    if (count_ <= kMaxReportedMismatches) {
      report_ += what + ": ours " + ours + ", Java " + java + "\n";
    }
  }
  std::string Report() const {
    // Empty on success, so a test that compares it with an empty string prints the whole report
    // when it fails.
    return count_ == 0 ? "" : std::to_string(count_) + " mismatches\n" + report_;
  }
  size_t compared() const { return compared_; }

 private:
  size_t compared_ = 0;
  size_t count_ = 0;
  std::string report_;
};

std::string DescribeOperand(const TypedPrimitive& value) { return testing::ShowValue(ToVariant(value)); }

struct BinaryOperator {
  const char* name;  // in the generated class
  Op op;
};

// The literals keep their own types. Promoting them is left to the evaluator, so the comparison
// covers its promotions as well as its arithmetic.
std::string EvaluateBinaryTree(Op op, const TypedPrimitive& a, const TypedPrimitive& b) {
  BinaryExpressionEvaluator evaluator(op, Literal(ToVariant(a)), Literal(ToVariant(b)));
  return CompileAndEvaluate(&evaluator);
}

TEST_CASE("Binary operators agree with the JVM on every pair of operand types (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  // Opened before `java`, whose class references live in it.
  ScopedLocalFrame frame(256);
  JavaSemantics java(env);
  REQUIRE(java.ok());
  testing::JvmOutputCapture jvm_output;

  // sizeof counts the terminating zero of the string, hence the - 1. The inputs are made once per
  // type because each list is used against every other.
  std::vector<std::vector<TypedPrimitive>> inputs(sizeof(kNumericTypes) - 1);
  for (size_t t = 0; t + 1 < sizeof(kNumericTypes); ++t) {
    inputs[t] = InputsOf(kNumericTypes[t], &java);
  }
  // The letter has to occur in kNumericTypes: strchr finds its position, and that is the index.
  // Booleans have no list and are handled on their own below.
  const auto inputs_of = [&](char type) -> const std::vector<TypedPrimitive>& {
    return inputs[std::strchr(kNumericTypes, type) - kNumericTypes];
  };

  const BinaryOperator kArithmetic[] = {
      {"add", Op::Add}, {"sub", Op::Sub}, {"mul", Op::Mul}, {"div", Op::Div}, {"rem", Op::Mod}};
  const BinaryOperator kComparisons[] = {{"eq", Op::Eq}, {"ne", Op::Ne}, {"le", Op::Le},
                                         {"ge", Op::Ge}, {"lt", Op::Lt}, {"gt", Op::Gt}};
  const BinaryOperator kBitwise[] = {
      {"and", Op::BitwiseAnd}, {"or", Op::BitwiseOr}, {"xor", Op::BitwiseXor}};
  const BinaryOperator kShifts[] = {
      {"shl", Op::ShiftLeft}, {"shr", Op::ShiftRightS}, {"ushr", Op::ShiftRightU}};

  Mismatches mismatches;
  // `result` is the letter of the Java method's return type, which the caller derives from the
  // operand types.
  const auto compare_all = [&](const BinaryOperator& op, char a_type, char b_type, char result) {
    const std::string name = std::string(op.name) + "_" + a_type + b_type;
    // Floating division is left out because it has no such overflow, and dividing by zero there
    // gives an infinity or NaN, not an exception.
    const bool integral_division =
        (op.op == Op::Div || op.op == Op::Mod) && (result == 'I' || result == 'J');
    // The minimum of the promoted type, not of the operand's own. Byte -128 / -1 is computed in
    // int and gives 128, and the int minimum divided by a long -1 gives the long 2147483648;
    // neither overflows.
    const int64_t minimum = result == 'I' ? std::numeric_limits<jint>::min()
                                          : std::numeric_limits<jlong>::min();
    for (const TypedPrimitive& a : inputs_of(a_type)) {
      for (const TypedPrimitive& b : inputs_of(b_type)) {
        std::string expected = java.Call(name, {a, b}, result);
        // Java itself does not throw here: the quotient wraps to the minimum and the remainder is
        // 0. Its answer is replaced by the error the evaluator is expected to give.
        if (integral_division && Widened(a) == minimum && Widened(b) == -1) {
          expected = "error: Integer division overflow";
        }
        // Both texts start with the kind, so an int 5 where Java gives a long 5 is a mismatch too.
        mismatches.Check(name + "(" + DescribeOperand(a) + ", " + DescribeOperand(b) + ")",
                         EvaluateBinaryTree(op.op, a, b), expected);
      }
    }
  };

  // Iterating over a std::string leaves out the terminating zero that a loop over the array would
  // visit as an eighth type.
  for (const char a : std::string(kNumericTypes)) {
    for (const char b : std::string(kNumericTypes)) {
      for (const BinaryOperator& op : kArithmetic) compare_all(op, a, b, BinaryPromoted(a, b));
      for (const BinaryOperator& op : kComparisons) compare_all(op, a, b, 'Z');
    }
  }
  for (const char a : std::string(kIntegralTypes)) {
    for (const char b : std::string(kIntegralTypes)) {
      for (const BinaryOperator& op : kBitwise) compare_all(op, a, b, BinaryPromoted(a, b));
      // An int shifted by a long stays an int, so shl_IJ returns I, whereas add_IJ returns J.
      for (const BinaryOperator& op : kShifts) compare_all(op, a, b, UnaryPromoted(a));
    }
  }

  // Two values per operand make four pairs for each operator, so these are covered completely. The
  // conditional operators appear here because they take boolean operands alone.
  const BinaryOperator kBooleanOperators[] = {
      {"and", Op::BitwiseAnd}, {"or", Op::BitwiseOr},       {"xor", Op::BitwiseXor},
      {"eq", Op::Eq},          {"ne", Op::Ne},              {"cand", Op::ConditionalAnd},
      {"cor", Op::ConditionalOr}};
  for (const BinaryOperator& op : kBooleanOperators) {
    for (const jboolean a : {JNI_FALSE, JNI_TRUE}) {
      for (const jboolean b : {JNI_FALSE, JNI_TRUE}) {
        TypedPrimitive left{'Z', {}};
        left.v.z = a;
        TypedPrimitive right{'Z', {}};
        right.v.z = b;
        const std::string name = std::string(op.name) + "_ZZ";
        mismatches.Check(name + "(" + DescribeOperand(left) + ", " + DescribeOperand(right) + ")",
                         EvaluateBinaryTree(op.op, left, right), java.Call(name, {left, right}, 'Z'));
      }
    }
  }

  // The capture holds standard output, where failures are reported: it ends first.
  const std::string jni_warnings = jvm_output.FinishJniWarnings();
  EXPECT_EQ(mismatches.Report(), "");
  EXPECT_EQ(jni_warnings, "");
  // Keeps the test from passing on empty or shrunken inputs. The numeric loops make 539 arithmetic
  // and comparison combinations and 150 bitwise and shift ones, so the bound asks for about 145
  // value pairs in each, or some 12 inputs per type.
  EXPECT_GT(mismatches.compared(), 100000u);
  MESSAGE(mismatches.compared(), " results compared");
}

TEST_CASE("Unary operators and all 49 conversions agree with the JVM (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame(256);
  JavaSemantics java(env);
  REQUIRE(java.ok());
  testing::JvmOutputCapture jvm_output;
  Mismatches mismatches;

  for (const char type : std::string(kNumericTypes)) {
    const std::vector<TypedPrimitive> values = InputsOf(type, &java);
    // The result of +, - and ~ has the promoted type: negating byte -128 gives int 128, not a
    // wrapped byte.
    const char promoted = UnaryPromoted(type);
    // Java has no ~ for float and double, so that row is skipped for them.
    const bool integral = std::strchr(kIntegralTypes, type) != nullptr;
    for (const TypedPrimitive& a : values) {
      const struct {
        const char* name;
        UnaryOp op;
        bool applies;
      } kUnary[] = {{"pos", UnaryOp::Plus, true},
                    {"neg", UnaryOp::Minus, true},
                    {"cpl", UnaryOp::BitwiseComplement, integral}};
      for (const auto& unary : kUnary) {
        if (!unary.applies) continue;
        const std::string name = std::string(unary.name) + "_" + type;
        UnaryExpressionEvaluator evaluator(unary.op, Literal(ToVariant(a)));
        mismatches.Check(name + "(" + DescribeOperand(a) + ")", CompileAndEvaluate(&evaluator),
                         java.Call(name, {a}, promoted));
      }

      for (const char target : std::string(kNumericTypes)) {
        const std::string name = std::string("cast_") + type + target;
        // The wrapper is built directly, because ApplyNumericCast would leave an operand of the
        // target type unwrapped and the seven same-type conversions would not be tested.
        std::unique_ptr<ExpressionEvaluator> cast;
        // The target is a template argument, so each letter needs a branch that names its type.
        switch (target) {
          case 'B':
            cast = std::make_unique<NumericCastEvaluator<jbyte>>(Literal(ToVariant(a)));
            break;
          case 'C':
            cast = std::make_unique<NumericCastEvaluator<jchar>>(Literal(ToVariant(a)));
            break;
          case 'S':
            cast = std::make_unique<NumericCastEvaluator<jshort>>(Literal(ToVariant(a)));
            break;
          case 'I':
            cast = std::make_unique<NumericCastEvaluator<jint>>(Literal(ToVariant(a)));
            break;
          case 'J':
            cast = std::make_unique<NumericCastEvaluator<jlong>>(Literal(ToVariant(a)));
            break;
          case 'F':
            cast = std::make_unique<NumericCastEvaluator<jfloat>>(Literal(ToVariant(a)));
            break;
          default:
            cast = std::make_unique<NumericCastEvaluator<jdouble>>(Literal(ToVariant(a)));
            break;
        }
        mismatches.Check(name + "(" + DescribeOperand(a) + ")", CompileAndEvaluate(cast.get()),
                         java.Call(name, {a}, target));
      }
    }
  }
  // ! takes only a boolean, which the numeric letters above do not include.
  for (const jboolean a : {JNI_FALSE, JNI_TRUE}) {
    TypedPrimitive operand{'Z', {}};
    operand.v.z = a;
    UnaryExpressionEvaluator evaluator(UnaryOp::LogicalComplement, Literal(ToVariant(operand)));
    mismatches.Check("not_Z(" + DescribeOperand(operand) + ")", CompileAndEvaluate(&evaluator),
                     java.Call("not_Z", {operand}, 'Z'));
  }

  // The capture holds standard output, where failures are reported: it ends first.
  const std::string jni_warnings = jvm_output.FinishJniWarnings();
  EXPECT_EQ(mismatches.Report(), "");
  EXPECT_EQ(jni_warnings, "");
  // One value of each type yields 68 comparisons, 10 for each integral type and 9 for float and
  // double, so the bound asks for about 15 inputs per type.
  EXPECT_GT(mismatches.compared(), 1000u);
  MESSAGE(mismatches.compared(), " results compared");
}

}  // namespace
}  // namespace zuraradi::zuvo
