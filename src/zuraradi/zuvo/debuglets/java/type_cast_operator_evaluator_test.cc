/*
 * Checks casts at three levels: the name table alone, the values and messages that whole
 * expressions produce in a JVM, and the static type that a compiled cast reports. The JVM cases
 * run against frames of prepared Java methods, named "casts" and "objects", whose variables the
 * expressions use. Results are compared as text, so one table covers values, compile errors and
 * evaluation errors.
 */
#include "zuraradi/zuvo/debuglets/java/type_cast_operator_evaluator.h"

#include <iterator>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/expression_test_frames.h"

namespace zuraradi::zuvo {
namespace {

using testing::FrameProbe;

// `expected` is the kind followed by the value, such as "byte 44", or a failure: "compile error:"
// when the cast is refused before it runs, "error:" when the value does not fit. A message shows
// its format first and its parameters after it.
struct CastCase {
  const char* expression;
  const char* expected;
};

// Evaluates the expressions in one call on the frame of `method`, then pairs results with cases by
// position. The size check has to stop the test, because the loop indexes `results` by the size of
// `cases`.
void ExpectCastResults(FrameProbe* probe, const char* method, const std::vector<CastCase>& cases) {
  std::vector<std::string> expressions;
  for (const CastCase& c : cases) expressions.push_back(c.expression);
  const std::vector<std::string> results = probe->EvaluateStatic(method, expressions);
  REQUIRE_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string expression = cases[i].expression;
    CAPTURE(expression);
    EXPECT_EQ(results[i], cases[i].expected);
  }
}

TEST_CASE("PrimitiveTypeNameToJType knows exactly the eight primitive names") {
  const struct {
    const char* name;
    bool known;
    JType type;
  } cases[] = {
      {"boolean", true, JType::Boolean}, {"byte", true, JType::Byte},
      {"char", true, JType::Char},       {"short", true, JType::Short},
      {"int", true, JType::Int},         {"long", true, JType::Long},
      {"float", true, JType::Float},     {"double", true, JType::Double},
      {"void", false, JType::Object},    {"Int", false, JType::Object},
      {"Integer", false, JType::Object}, {"int ", false, JType::Object},
      {"", false, JType::Object},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    // None of the eight names maps to Object, so a lookup that wrote to `type` for an unknown name
    // would show up unless it wrote Object itself.
    JType type = JType::Object;
    EXPECT_EQ(PrimitiveTypeNameToJType(name, &type), c.known);
    EXPECT_EQ(type, c.type);  // untouched when the name is not known
  }
}

TEST_CASE("Casts convert numbers, pass booleans and test references by their class (JVM)") {
  FrameProbe probe;
  // The numbers follow Java's narrowing: 300.7 becomes 300 and then 300 - 256 = 44 as a byte, -1.5
  // becomes -1 and then 65535 as a char, and 200 becomes -56 as a byte before it widens to long.
  // 4294967297 is 2^32 + 1, which leaves 1, and 16777217 is 2^24 + 1, which float cannot hold and
  // rounds to 16777216.
  ExpectCastResults(
      &probe, "casts",
      {
          {"(byte) 300.7", "byte 44"},
          {"(char) (-1.5)", "char 65535"},
          {"(int) 4294967297L", "int 1"},
          {"(float) 16777217", "float 16777216"},
          {"(int) (-3.99)", "int -3"},
          {"(long) (byte) 200", "long -56"},
          {"(int) i", "int 3"},
          {"(boolean) b", "boolean true"},
          {"(int) true", "compile error: Inconvertible types found: $0 required: $1 boolean int"},
          {"(boolean) 1", "compile error: Inconvertible types found: $0 required: $1 int boolean"},
          // No boxing or unboxing, and no guessing at what a name that is no primitive means.
          {"(Integer) 5", "compile error: Unsupported Java type cast from $0 to $1 int Integer"},
          {"(Int) 5", "compile error: Unsupported Java type cast from $0 to $1 int Int"},
          {"(int) boxed",
           "compile error: Unsupported Java type cast from $0 to $1 java.lang.Integer int"},
          // The message names the operand's declared type, not the class of its value.
          {"(String) o", "error: $0 cannot be cast to $1 java.lang.Object String"},
          {"(Number) o", "object java.lang.Integer"},
          {"(String) text", "string \"s\""},
          {"(java.lang.CharSequence) text", "string \"s\""},
          {"(String) none", "object null"},
          {"(String) null", "object null"},
          {"(Object) values",
           "compile error: Unsupported Java type cast from $0 to $1 int[] Object"},
          // For an object operand "boolean" is looked up as a class name.
          {"(boolean) o", "compile error: Identifier $0 not found boolean"},
          {"(Nowhere) o", "compile error: Identifier $0 not found Nowhere"},
      });
  // The same expression fails in "casts", where `o` holds an Integer, and passes here, where it
  // holds a String: the outcome depends on the value at evaluation, not on the declared type.
  ExpectCastResults(&probe, "objects", {{"(String) o", "string \"s\""}});
}

TEST_CASE("A cast's static type is its target, the class of a reference cast included (JVM)") {
  FrameProbe probe;
  const struct {
    const char* expression;
    JType type;
    const char* signature;
  } cases[] = {
      {"(String) text", JType::Object, "Ljava/lang/String;"},
      {"(java.util.Map) none", JType::Object, "Ljava/util/Map;"},
      {"(char) i", JType::Char, ""},
      {"(double) i", JType::Double, ""},
      {"(boolean) b", JType::Boolean, ""},
  };
  size_t compiled_count = 0;
  // The casts are compiled but not evaluated, so the types checked below come from Compile alone.
  // '(java.util.Map) none' therefore has to report the target class whatever the variable holds.
  probe.RunStatic("casts", [&](ReadersFactory* factory, const EvaluationContext&) {
    for (const auto& c : cases) {
      const std::string expression = c.expression;
      CAPTURE(expression);
      CompiledExpression compiled = CompileExpression(expression, factory);
      EXPECT(compiled.evaluator != nullptr);
      if (compiled.evaluator == nullptr) continue;
      ++compiled_count;
      EXPECT_EQ(compiled.evaluator->GetStaticType().type, c.type);
      EXPECT_EQ(compiled.evaluator->GetStaticType().object_signature, c.signature);
    }
  });
  // Fails when the callback did not run or a case was skipped, which the checks inside the
  // callback could not show.
  EXPECT_EQ(compiled_count, std::size(cases));
}

}  // namespace
}  // namespace zuraradi::zuvo
