/*
 * Tests template expansion at two levels: the array function with valid and malformed templates,
 * and the variadic wrappers with strings, numbers and an argument that views the output.
 */
#include "core/strings/substitute.h"

#include <string>

#include "testing/test.h"

namespace core {
namespace {

TEST_CASE("SubstituteAndAppendArray expands valid templates and drops malformed ones") {
  const string_view two[] = {"a", "b"};
  struct Case {
    string_view format;
    std::string out;
  } cases[] = {
      {"$0-$1", "a-b"},
      {"$$5", "$5"},
      {"$1$0$1", "bab"},
      {"$10", "b0"},
      {"plain", "plain"},
      {"", ""},
      {"$2", ""},
      {"x$", ""},
      {"$x", ""},
      {"$0$", ""},
      {"ok $0 then $9", ""},  // validated before anything is written
  };
  for (const Case& c : cases) {
    CAPTURE(c.format);
    // The prefix shows that expansion appends and that a malformed template leaves earlier text
    // alone.
    std::string out = "pre:";
    substitute_internal::SubstituteAndAppendArray(&out, c.format, two, 2);
    EXPECT_EQ(out, "pre:" + c.out);
  }
}

TEST_CASE("Substitute formats strings and numbers, up to ten arguments") {
  EXPECT_EQ(Substitute("$0 has $1 items costing $2", std::string("cart"), 3, 2.5),
            "cart has 3 items costing 2.5");
  // Distinct values in reverse order show that a digit selects its own argument.
  EXPECT_EQ(Substitute("$9$8$7$6$5$4$3$2$1$0", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9), "9876543210");
  EXPECT_EQ(Substitute("$0", ""), "");
  EXPECT_EQ(Substitute("no args"), "no args");
  EXPECT_EQ(Substitute("$0", static_cast<const char*>(nullptr)), "");

  std::string out = "x";
  SubstituteAndAppend(&out, "[$0|$1]", -5, "y");
  EXPECT_EQ(out, "x[-5|y]");
}

TEST_CASE("SubstituteAndAppend with an argument viewing the output") {
  std::string out(30, 'o');
  // Asks for no spare capacity, so that adding 32 characters would move the buffer the argument
  // views.
  out.shrink_to_fit();
  SubstituteAndAppend(&out, "<$0>", string_view(out));
  EXPECT_EQ(out, std::string(30, 'o') + "<" + std::string(30, 'o') + ">");
}

}  // namespace
}  // namespace core
