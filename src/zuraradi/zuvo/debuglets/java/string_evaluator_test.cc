/*
 * Checks string constants from source text to Java object, and the instanceof operator on live
 * objects. The first test goes through the expression compiler and compares UTF-16 units, the
 * second drives a StringEvaluator directly to compare object identity, and the last evaluates
 * whole expressions in a probed Java frame and compares the printed results. All of them need the
 * test JVM.
 */
#include "zuraradi/zuvo/debuglets/java/string_evaluator.h"

#include <jni.h>

#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/expression_test_frames.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

// The UTF-16 units of a Java string.
std::vector<jchar> UnitsOf(jobject string) {
  JNIEnv* env = jni();
  // Both the length and the region count UTF-16 units, not characters, so a surrogate pair fills
  // two entries of the vector.
  const jsize length = env->GetStringLength(static_cast<jstring>(string));
  std::vector<jchar> units(static_cast<size_t>(length));
  env->GetStringRegion(static_cast<jstring>(string), 0, length, units.data());
  return units;
}

TEST_CASE("String constants become Java strings of their UTF-16 units (JVM)") {
  testing::DebuggerTestEnv();
  testing::ScopedLocalFrame frame;
  struct Case {
    std::string text;
    std::vector<jchar> units;
  };
  // The texts are escaped twice, once for C++ and once for the expression: the last row reaches
  // the compiler as "\101\7\477" in quotes. Octal 101 is 65, the letter A; \47 is 0x27, and the 7
  // left over stands for itself.
  const Case cases[] = {
      {"\"\"", {}},
      {"\"abc\"", {'a', 'b', 'c'}},
      {"\"\\u00e9t\\u00E9\"", {0xe9, 't', 0xe9}},
      // Well-formed UTF-8 becomes UTF-16 units: the two bytes of "é" give one unit, a character
      // above U+FFFF a surrogate pair; a stray byte stays one unit of its value.
      {"\"\xc3\xa9\"", {0xe9}},
      {"\"\xf0\x9f\x98\x80\"", {0xd83d, 0xde00}},
      {"\"\xff\"", {0xff}},
      {"\"\\u4e2d\\n\\t\\\"\\\\\"", {0x4e2d, '\n', '\t', '"', '\\'}},
      // Three octal digits only when the first is 0-3: "\477" is "\47" and "7".
      {"\"\\101\\7\\477\"", {'A', 7, 0x27, '7'}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    // No readers factory is passed, as a constant looks up no variables or classes.
    CompiledExpression compiled = CompileExpression(c.text, nullptr);
    // A text that fails to compile leaves no evaluator, and the lines below dereference it.
    REQUIRE(compiled.evaluator != nullptr);
    EXPECT_EQ(compiled.evaluator->GetStaticType().object_signature, "Ljava/lang/String;");
    ErrorOr<JVariant> value = compiled.evaluator->Evaluate(EvaluationContext{});
    REQUIRE_FALSE(value.is_error());
    jobject string = nullptr;
    REQUIRE(value.value().get(&string));
    EXPECT(UnitsOf(string) == c.units);
  }
}

TEST_CASE("One compiled string constant yields the same Java string every time (JVM)") {
  testing::DebuggerTestEnv();
  testing::ScopedLocalFrame frame;
  // Built directly from units, so no parsing or unescaping takes part.
  StringEvaluator evaluator({'x', 'y'});
  FormatMessageModel error;
  REQUIRE(evaluator.Compile(nullptr, &error));
  ErrorOr<JVariant> first = evaluator.Evaluate(EvaluationContext{});
  ErrorOr<JVariant> second = evaluator.Evaluate(EvaluationContext{});
  jobject first_string = nullptr, second_string = nullptr;
  REQUIRE(first.value().get(&first_string));
  REQUIRE(second.value().get(&second_string));
  EXPECT(first_string != second_string);                     // two references ...
  EXPECT(jni()->IsSameObject(first_string, second_string));  // ... to one string
  EXPECT_EQ(first.value().reference_kind(), JVariant::ReferenceKind::Local);
  // The string exists already: a second compilation fails without a message.
  EXPECT_FALSE(evaluator.Compile(nullptr, &error));
  EXPECT(error.format.empty());
}

TEST_CASE("instanceof tests the live object, with null an instance of nothing (JVM)") {
  testing::FrameProbe probe;
  probe.class_path_lookup.candidates["Widget"] = {"Lcom/vornel/zuvoexpr/sub/Widget;"};
  // Two candidates make the name ambiguous. They are listed with b first while the expected
  // message names a.Twice first, so the order of the message does not follow the order of the
  // look-up.
  probe.class_path_lookup.candidates["Twice"] = {"Lb/Twice;", "La/Twice;"};
  struct Case {
    const char* expression;
    const char* expected;
  };
  // An expected text is the type and value, or the error's format followed by its parameters:
  // "found $0 int" is the format ending in $0 and then the parameter int. The last row shows that
  // instanceof binds tighter than ==, as its boolean result is what gets compared with true.
  const std::vector<Case> cases = {
      {"o instanceof Comparable", "boolean true"},
      {"o instanceof java.lang.String", "boolean true"},
      {"o instanceof Integer", "boolean false"},
      {"none instanceof Comparable", "boolean false"},
      {"null instanceof Object", "boolean false"},
      {"frames instanceof Labelled", "boolean true"},
      {"frames instanceof com.vornel.zuvoexpr.Base", "boolean true"},
      {"frames instanceof Widget", "boolean false"},
      {"\"s\" instanceof CharSequence", "boolean true"},
      {"x instanceof String", "compile error: Reference type required, found $0 int"},
      {"o instanceof Nowhere", "compile error: Identifier $0 not found Nowhere"},
      {"o instanceof Twice",
       "compile error: The identifier $0 is ambiguous (possible matches: $1, $2) Twice a.Twice "
       "b.Twice"},
      {"o instanceof String == true", "boolean true"},
  };
  std::vector<std::string> expressions;
  for (const Case& c : cases) expressions.push_back(c.expression);
  const std::vector<std::string> results = probe.EvaluateStatic("objects", expressions);
  // Results are matched to cases by index, so the counts must agree before the loop reads them.
  REQUIRE_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string expression = cases[i].expression;
    CAPTURE(expression);
    EXPECT_EQ(results[i], cases[i].expected);
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
