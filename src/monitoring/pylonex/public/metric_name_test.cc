/*
 * Pins down the name rules, the exact texts of failed declarations and the repair of invalid
 * UTF-8. Declarations run in a child process, because a broken name ends the process that checks
 * it; the parent then inspects how the child ended and what it wrote. The predicates and repair
 * functions return normally and are called directly, with log records captured for the repairs.
 */
#include "monitoring/pylonex/public/metric_name.h"

#include <string>
#include <vector>

#include "monitoring/pylonex/public/metric.h"
#include "monitoring/pylonex/public/metric_set.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace monitoring {
namespace pylonex {
namespace {

// Checks a declaration with the given name and fields in a child and returns what the child
// wrote to standard error.
std::string DeclarationDeathOutput(const std::string& name, const std::vector<std::string>& fields,
                                   bool* aborted) {
  const testing::ChildResult r = testing::RunInChild(
      [&] { internal::ValidateMetricNameAndFields(name, fields, "declared_here.cc", 42); });
  *aborted = r.Aborted();
  return r.output;
}

TEST_CASE("Broken metric and field names end the process with their exact texts") {
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    std::string text;
  };
  // The texts contain the checked expressions as written in metric_name.cc, so renaming a helper,
  // the name() lambda or the loop variable there breaks these cases. The field "a:b" appears twice
  // because a legacy name and a URL-like name refuse it through different checks. The fields "ok"
  // and "" show that checking goes on past a valid first field.
  const Case cases[] = {
      {"/a//b", {},
       "Check failed: !IsMissingComponentForMetricName(name()) : Invalid metric name: '/a//b': "
       "Legacy metric names must not omit component between or after slashes."},
      {"/a/", {},
       "Check failed: !IsMissingComponentForMetricName(name()) : Invalid metric name: '/a/': "
       "Legacy metric names must not omit component between or after slashes."},
      {"/a b", {},
       "Check failed: !HasInvalidCharacterForMetricName(name()) : Invalid metric name: '/a b': "
       "Legacy metric names must be composed of alphanumeric characters, _, -, or /."},
      {"/a", {"1x"},
       "Check failed: !HasInvalidStartForFieldName(fieldname) : Invalid field name: '1x' for "
       "metric: '/a': Legacy field names must start with an alphabetical character or _."},
      {"/a", {"ok", ""},
       "Check failed: !HasInvalidStartForFieldName(fieldname) : Invalid field name: '' for "
       "metric: '/a': Legacy field names must start with an alphabetical character or _."},
      {"/a", {"a:b"},
       "Check failed: !HasInvalidCharacterForFieldName(fieldname) : Invalid field name: 'a:b' for "
       "metric: '/a': Legacy field names must be composed of alphanumeric characters or _."},
      {"ex.com/a", {"a:b"},
       "Check failed: IsValidFieldName(fieldname) : Invalid field name: 'a:b' for metric: "
       "'ex.com/a'"},
      {"ex.com/a", {"1x"},
       "Check failed: IsValidFieldName(fieldname) : Invalid field name: '1x' for metric: "
       "'ex.com/a'"},
      {"Ex.com/a", {},
       "Check failed: IsValidURLLikeName(name(), false) : Invalid metric name: 'Ex.com/a'"},
      {"", {},
       "Check failed: !name().empty() Metric names may not be empty; metric defined at "
       "declared_here.cc:42 has empty name"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    bool aborted = false;
    const std::string output = DeclarationDeathOutput(c.name, c.fields, &aborted);
    CAPTURE(output);
    EXPECT(aborted);
    // Searches for the text instead of comparing the whole output, which may hold more than the
    // message.
    EXPECT_NE(output.find(c.text), std::string::npos);
  }
}

TEST_CASE("Valid legacy and URL-like declarations are accepted") {
  const testing::ChildResult r = testing::RunInChild([] {
    internal::ValidateMetricNameAndFields("/pylonex/last_collection_time", {"a_1", "_b"}, "f", 1);
    // The field "/p/q" is allowed only because this metric name is URL-like; under a legacy name
    // it would end the child.
    internal::ValidateMetricNameAndFields("ex.com/a/b", {"x", "/p/q"}, "f", 1);
  });
  CAPTURE(r.output);
  // A failed check would abort the child, so a normal exit with status 0 means that both
  // declarations passed.
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("An empty metric name names the file and line of its declaration") {
  // The offset must lead to the line that declares the metric, three below this one. Adding or
  // removing a line in between makes the expected location wrong.
  const int line = __LINE__ + 3;
  const testing::ChildResult r = testing::RunInChild([] {
    // The metric gets a set of its own, so the declaration does not involve the default root's
    // set.
    MetricSet set;
    Metric<long> metric(MetricName("", &set), Metadata("empty"));
  });
  CAPTURE(r.output);
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("metric defined at " + std::string(__FILE__) + ":" +
                          std::to_string(line) + " has empty name"),
            std::string::npos);
}

TEST_CASE("IsValidURLLikeName follows the host and path rules") {
  struct Case {
    const char* name;
    bool valid;
  };
  // Several cases differ in one detail: "%2F" passes and "%2f" fails on the lower-case digit,
  // "%20" passes and "%41" fails because 'A' may stand as itself. "%2" lacks its second digit, and
  // "/a" has an empty host.
  const Case cases[] = {
      {"ex.com/a", true},      {"ex.com/%2F", true},   {"ex.com/%20", true},
      {"ex.com/a/b.c-d", true}, {"Ex.com/a", false},   {"ex.com./a", false},
      {"ex.com", false},       {"ex.com/", false},     {"ex.com/%2f", false},
      {"ex.com/%41", false},   {"ex.com//a", false},   {"ex.com/a b", false},
      {"ex.com/%2", false},    {"/a", false},          {"", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    EXPECT_EQ(internal::IsValidURLLikeName(c.name, false), c.valid);
  }
}

TEST_CASE("IsValidFieldName accepts identifiers, URL-like names and paths") {
  struct Case {
    const char* name;
    bool valid;
  };
  // "/" fails because "fieldpath.invalid/" ends in an empty segment, and "/p//q" because of the
  // empty one in the middle. "a-b" is no identifier and has no '/', so no other form fits it.
  const Case cases[] = {
      {"a", true},     {"_x9", true},        {"A_b_0", true},  {"1x", false},
      {"a:b", false},  {"", false},          {"/p/q", true},   {"/p//q", false},
      {"a-b", false},  {"ex.com/a", true},   {"/", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    EXPECT_EQ(IsValidFieldName(c.name), c.valid);
  }
}

TEST_CASE("Invalid UTF-8 in a field value becomes '?' after one ERROR line") {
  testing::LogRecords records({"metric_name.cc"});
  // Built from pieces because in a single literal the 'c' would be read as another digit of the
  // hexadecimal escape.
  const std::string bad = std::string("ab") + '\xFF' + "c";
  EXPECT_EQ(internal::ValidateAndCorrectUTF8String(bad), "ab?c");
  // Exactly the size of the value: the copy has no terminating NUL, and its length comes from the
  // returned view.
  char buffer[4];
  EXPECT_EQ(internal::CopyAndValidateString(bad, buffer), "ab?c");
  const std::vector<std::string> lines = records.Take();
  // Two lines, one from each repair function. The count is required before the lines are indexed.
  REQUIRE_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "E Metric fields must be valid UTF-8 strings: 'ab\\377c'");
  EXPECT_EQ(lines[1], lines[0]);
  // Valid text passes unchanged and quietly.
  EXPECT_EQ(internal::ValidateAndCorrectUTF8String("h\xC3\xA9"), "h\xC3\xA9");
  // Expects only what was logged since the earlier Take, so the two lines already taken must not
  // appear again.
  EXPECT(records.Take().empty());
}

}  // namespace
}  // namespace pylonex
}  // namespace monitoring
