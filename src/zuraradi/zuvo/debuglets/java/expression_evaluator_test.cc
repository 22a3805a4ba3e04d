/*
 * Checks the types that carry results between the evaluators and their callers, without evaluating
 * an expression. The cases cover an ErrorOr in both states and across moves, a CompiledExpression
 * from empty to moved, and the parameters of the internal error message.
 */
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"

#include <memory>
#include <string>
#include <utility>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/evaluator_testing.h"

namespace zuraradi::zuvo {
namespace {

TEST_CASE("ErrorOr holds either a value or a message") {
  ErrorOr<JVariant> error(FormatMessageModel{"Identifier $0 not found", {"x"}});
  EXPECT(error.is_error());
  // The error constructor leaves the value default-initialised, so reading it is allowed and gives
  // void.
  EXPECT(error.value().type() == JType::Void);
  EXPECT_EQ(error.error_message().format, "Identifier $0 not found");
  REQUIRE_EQ(error.error_message().parameters.size(), 1u);
  EXPECT_EQ(error.error_message().parameters[0], "x");

  const ErrorOr<JVariant> value(JVariant::Long(-4));
  EXPECT_FALSE(value.is_error());
  EXPECT_EQ(testing::ShowValue(value.value()), "long -4");
  EXPECT_EQ(value.error_message().format, "");

  // The flag and the message must move together; the assignment below then turns an error into a
  // value.
  ErrorOr<JVariant> moved(std::move(error));
  EXPECT(moved.is_error());
  EXPECT_EQ(moved.error_message().format, "Identifier $0 not found");
  moved = ErrorOr<JVariant>(JVariant::Int(3));
  EXPECT_FALSE(moved.is_error());
  EXPECT_EQ(testing::ShowValue(moved.value()), "int 3");
}

TEST_CASE("CompiledExpression starts empty and moves whole") {
  CompiledExpression empty;
  EXPECT(empty.evaluator == nullptr);
  EXPECT_EQ(empty.error_message.format, "");
  EXPECT(empty.error_message.parameters.empty());
  EXPECT_EQ(empty.expression, "");

  CompiledExpression compiled;
  compiled.evaluator = testing::Literal(JVariant::Int(1));
  compiled.expression = "1";
  // Taken before the move, to show that the same node changes owner and no copy is made.
  const ExpressionEvaluator* const root = compiled.evaluator.get();
  CompiledExpression moved = std::move(compiled);
  EXPECT_EQ(moved.evaluator.get(), root);
  EXPECT_EQ(moved.expression, "1");
}

TEST_CASE("InternalErrorMessage names the unit and the site") {
  const FormatMessageModel message = InternalErrorMessage("numeric_cast_evaluator", 105);
  EXPECT_EQ(message.format, "Internal error at $0:$1");
  REQUIRE_EQ(message.parameters.size(), 2u);
  EXPECT_EQ(message.parameters[0], "numeric_cast_evaluator");
  EXPECT_EQ(message.parameters[1], "105");
}

}  // namespace
}  // namespace zuraradi::zuvo
