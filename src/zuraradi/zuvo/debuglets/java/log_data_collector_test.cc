/*
 * Checks the placeholder syntax and the building of log lines without a JVM. The first cases call
 * SubstitutePlaceholders and FormatMessage directly on tables of inputs. The rest go through
 * LogDataCollector: Collect gets expressions that have no evaluator, so each argument's text is
 * its error message, and Format then puts those texts into a breakpoint's message format. No
 * expression is evaluated on that route, which is why null can stand for the method caller, the
 * object evaluator and the thread.
 */
#include "zuraradi/zuvo/debuglets/java/log_data_collector.h"

#include <cstdint>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

// In "$$$0" the first two characters give "$" and the scan goes on at "$0", hence "$<0>". The last
// row sits on the edge of saturation: after 214748364, the digit 8 fails the check against
// (2147483647 - 8) / 10 = 214748363, while the digit 7 still passes against 214748364.
TEST_CASE("SubstitutePlaceholders reads $$, $ and a digit run, and copies any other $") {
  struct Case {
    std::string format;
    std::string text;
  };
  // Every index reads back as <index>, so the table shows exactly which index
  // was parsed.
  const Case cases[] = {
      {"", ""},
      {"no placeholders", "no placeholders"},
      {"a=$0, b=$1", "a=<0>, b=<1>"},
      {"$12", "<12>"},
      {"$012x", "<12>x"},
      {"$1$0$1", "<1><0><1>"},
      {"$$0", "$0"},
      {"$$$0", "$<0>"},
      {"$$$$", "$$"},
      {"cost $", "cost $"},
      {"$", "$"},
      {"$a", "$a"},
      {"$ $", "$ $"},
      {"x$-1", "x$-1"},
      {"$2147483647", "<2147483647>"},
      // Longer than int32: read whole, as the largest index, never as a wrapped
      // one.
      {"$99999999999y", "<2147483647>y"},
      {"$2147483648", "<2147483647>"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.format);
    EXPECT_EQ(SubstitutePlaceholders(
                  c.format, [](int32_t index) { return "<" + std::to_string(index) + ">"; }),
              c.text);
  }
}

// A parameter's text is appended to the output and the scan continues in the format, so dollar
// signs inside an argument's value reach the log line unchanged.
TEST_CASE("SubstitutePlaceholders does not read a parameter's text again") {
  EXPECT_EQ(SubstitutePlaceholders(
                "$0 and $1",
                [](int32_t index) { return index == 0 ? std::string("$1") : std::string("$$"); }),
            "$1 and $$");
}

// With one parameter, indexes 1 and 2 in "[$0|$1|$2]" fail the size check and give empty text,
// unlike a log line, which names the bad index.
TEST_CASE("FormatMessage fills placeholders from the parameters, empty beyond them") {
  struct Case {
    FormatMessageModel message;
    std::string text;
  };
  const Case cases[] = {
      {{"Identifier $0 not found", {"x"}}, "Identifier x not found"},
      {{"$1 before $0", {"a", "b"}}, "b before a"},
      {{"[$0|$1|$2]", {"only"}}, "[only||]"},
      {{"Costs $$5", {}}, "Costs $5"},
      {{"", {"unused"}}, ""},
      {{"$0$0", {"ab"}}, "abab"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message.format);
    EXPECT_EQ(FormatMessage(c.message), c.text);
  }
}

// Expressions that failed to compile: each contributes its error message, so
// the collector's texts are known without a JVM.
std::vector<CompiledExpression> FailedLogExpressions(
    const std::vector<FormatMessageModel>& errors) {
  std::vector<CompiledExpression> expressions;
  for (const FormatMessageModel& error : errors) {
    // The evaluator is left unset: Collect takes a null one as a failed compile and uses
    // error_message.
    CompiledExpression expression;
    expression.error_message = error;
    expression.expression = "broken";
    expressions.push_back(std::move(expression));
  }
  return expressions;
}

// Twelve arguments have indexes 0 to 11, so "$11" is the last one and "$12" is out of range.
TEST_CASE("A log line takes the argument texts, and reports placeholders without argument") {
  struct Case {
    std::string format;
    size_t arguments;  // argument i reads "v<i>"
    std::string line;
  };
  const Case cases[] = {
      {"a=$0, b=$1", 2, "a=v0, b=v1"},
      {"$$0", 1, "$0"},
      {"$12", 12, "Invalid parameter $12"},
      {"$11", 12, "v11"},
      {"$0 and $1", 1, "v0 and Invalid parameter $1"},
      {"total $", 1, "total $"},
      {"$a", 1, "$a"},
      {"$99999999999", 0, "Invalid parameter $2147483647"},
      {"nothing", 0, "nothing"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.format);
    std::vector<FormatMessageModel> errors;
    for (size_t i = 0; i < c.arguments; ++i) errors.push_back({"v" + std::to_string(i), {}});
    // Collect appends to the texts already held, so each case needs its own collector; with a
    // shared one, $0 would still show the first case's argument.
    LogDataCollector collector;
    collector.Collect(nullptr, nullptr, FailedLogExpressions(errors), nullptr);
    BreakpointModel breakpoint;
    breakpoint.log_message_format = c.format;
    EXPECT_EQ(collector.Format(breakpoint), c.line);
  }
}

// Two substitutions run in turn. Collect fills each error message from its own parameters, so $0
// in the second message is "(", and Format then places the finished texts by argument index.
TEST_CASE("An argument that failed to compile shows its error message with its parameters") {
  LogDataCollector collector;
  collector.Collect(nullptr, nullptr,
                    FailedLogExpressions({{"Identifier $0 not found", {"count"}},
                                          {"Expected $0 or $1", {"(", "["}}}),
                    nullptr);
  BreakpointModel breakpoint;
  breakpoint.log_message_format = "first: $0; second: $1";
  EXPECT_EQ(collector.Format(breakpoint),
            "first: Identifier count not found; second: Expected ( or [");
}

// The argument with the empty message still takes its place in the list, so $1 keeps pointing at
// the second one. Only the empty format triggers the warning, hence a single record.
TEST_CASE("A compile failure without message text is logged as a warning and shows nothing") {
  ::testing::LogRecords records({"log_data_collector.cc"});
  LogDataCollector collector;
  collector.Collect(nullptr, nullptr, FailedLogExpressions({{"", {}}, {"bad $0", {"x"}}}), nullptr);
  BreakpointModel breakpoint;
  breakpoint.log_message_format = "[$0] [$1]";
  EXPECT_EQ(collector.Format(breakpoint), "[] [bad x]");
  EXPECT(records.Take() ==
         std::vector<std::string>{
             "W Unavailable error message for watched expression that failed to compile"});
}

}  // namespace
}  // namespace zuraradi::zuvo
