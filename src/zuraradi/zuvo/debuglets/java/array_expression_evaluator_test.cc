/*
 * Runs a table of array expressions in a JVM frame and compares the printed outcome of each, be it
 * a typed value, a compile error or an evaluation error. All expressions go to the probe in one
 * call, so results and cases are matched by position.
 */
#include "zuraradi/zuvo/debuglets/java/array_expression_evaluator.h"

#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/expression_test_frames.h"

namespace zuraradi::zuvo {
namespace {

// The $0 stays as it is because results show the message template followed by its parameters, here
// the exception's class.
constexpr char kOutOfBounds[] =
    "error: An exception occurred: $0 java.lang.ArrayIndexOutOfBoundsException";

TEST_CASE("Array elements, lengths and their failures in the caller's frame (JVM)") {
  testing::FrameProbe probe;
  struct Case {
    const char* expression;
    std::string expected;
  };
  // The large indexes are chosen for their low bits: 4294967296 is 2^32, whose low 32 bits are all
  // 0, so narrowing it to an int would read values[0] and give 10 in place of the error.
  const std::vector<Case> cases = {
      {"values[0]", "int 10"},
      {"values[2]", "int 30"},
      {"values[one]", "int 20"},  // a char index
      {"values[-1]", kOutOfBounds},
      {"values[3]", kOutOfBounds},  // the length
      // Outside the int range: out of bounds, never the element of the index's low bits.
      {"values[big]", kOutOfBounds},
      {"values[4294967296L]", kOutOfBounds},
      {"values[-4294967296L]", kOutOfBounds},
      {"nothing[0]", "error: Null pointer dereference"},
      {"objects[0]", "string \"a\""},
      {"objects[1]", "object null"},
      {"matrix[1][2]", "int 6"},
      {"matrix[1]", "object int[]"},
      {"matrix[2][0]", kOutOfBounds},
      {"count[0]", "compile error: $0 is not an array int"},
      {"values[half]", "compile error: The array index $0 is not an integer double"},
      {"values[true]", "compile error: The array index $0 is not an integer boolean"},
      {"values[undefined]", "compile error: Identifier $0 not found undefined"},
      {"values.length", "int 3"},
      {"matrix[0].length", "int 3"},
      {"nothing.length", "error: Null pointer dereference"},
      {"null.f", "compile error: Instance field $0 not found in class $1 f java.lang.Object"},
  };
  std::vector<std::string> expressions;
  for (const Case& c : cases) expressions.push_back(c.expression);
  const std::vector<std::string> results = probe.EvaluateStatic("arrays", expressions);
  // The loop below indexes results by case number, so a shorter list would be read past its end.
  REQUIRE_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string expression = cases[i].expression;
    CAPTURE(expression);
    // ShowCompiled adds " +pending" when a Java exception stays pending.
    EXPECT_EQ(results[i], cases[i].expected);
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
