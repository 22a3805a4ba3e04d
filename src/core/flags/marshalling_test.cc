/*
 * Checks the text forms of the built-in flag types, one test case per family of types. Most cases
 * walk a table of input texts and expected results, where an empty optional stands for a refused
 * text. ParseAs turns the bool result and output parameter of the parsers into such an optional,
 * so a row needs a single comparison. Several cases also print a value and compare or parse the
 * text again, which ties the parsers and printers together.
 */
#include "core/flags/marshalling.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "testing/test.h"

namespace core {
namespace {

using flags_internal::CoreParseFlag;

// The parsed value, or nothing when the parser refused the text; the error text in *error.
template <typename T>
std::optional<T> ParseAs(string_view text, std::string* error = nullptr) {
  // Starts from a value-initialised T, so this helper cannot show whether a refused text leaves
  // the destination alone; tests of that call the parser directly.
  T value{};
  std::string err;
  bool ok = flags_internal::InvokeParseFlag(text, &value, &err);
  if (error != nullptr) *error = err;
  if (!ok) return std::nullopt;
  return value;
}

TEST_CASE("bool flags accept the ten spellings in any case and surrounding blanks") {
  const struct {
    const char* text;
    std::optional<bool> want;
  } kCases[] = {
      {"1", true},       {"0", false},  {"t", true},          {"F", false},
      {"true", true},    {"False", false}, {"y", true},       {"N", false},
      {" YES \t", true}, {"No", false}, {"\ntrue\r", true},  {"2", std::nullopt},
      {"", std::nullopt}, {"on", std::nullopt}, {"yess", std::nullopt}, {"t rue", std::nullopt},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.text);
    // ParseAs replaces this text with the parser's own error string, which starts empty. Finding
    // "" below therefore shows that the parser wrote no explanation.
    std::string error = "untouched";
    EXPECT_EQ(ParseAs<bool>(c.text, &error), c.want);
    if (!c.want) EXPECT_EQ(error, "");  // a refused bool gives no explanation
  }
}

TEST_CASE("optional bool flags are cleared by empty text and keep the bool spellings") {
  const struct {
    const char* text;
    bool ok;
    // For a refused text this is the starting value, true, and not a parse result.
    std::optional<bool> want;
    const char* printed;
  } kCases[] = {
      {"true", true, true, "true"}, {" n ", true, false, "false"}, {"", true, std::nullopt, ""},
      {"  ", true, std::nullopt, ""}, {"maybe", false, true, "true"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.text);
    std::optional<bool> value = true;  // a refused text leaves the value alone
    std::string error;
    EXPECT_EQ(flags_internal::InvokeParseFlag(c.text, &value, &error), c.ok);
    EXPECT_EQ(value, c.want);
    EXPECT_EQ(flags_internal::Unparse(value), c.printed);
  }
}

// "0x1F" is 1 * 16 + 15 = 31. The refused rows cover a sign before the prefix, a prefix without
// digits, one more than the largest int, a stray letter and an inner blank.
TEST_CASE("integer flags take decimal or 0x-prefixed hexadecimal text") {
  const struct {
    const char* text;
    std::optional<int> want;
  } kIntCases[] = {
      {"0x1F", 31},        {"0X1f", 31},           {" 42 ", 42},
      {"-17", -17},        {"+17", 17},            {"2147483647", 2147483647},
      {"-0x10", std::nullopt}, {"", std::nullopt}, {"0X", std::nullopt},
      {"2147483648", std::nullopt}, {"12a", std::nullopt}, {"1 2", std::nullopt},
      {"010", 10},  // no octal
  };
  for (const auto& c : kIntCases) {
    CAPTURE(c.text);
    EXPECT_EQ(ParseAs<int>(c.text), c.want);
  }
  // The limits are written out for a 64-bit long: both ends must be accepted, and one past the
  // upper end refused.
  EXPECT_EQ(ParseAs<long>("-9223372036854775808"), std::numeric_limits<long>::min());
  EXPECT_EQ(ParseAs<long>("0x7fffffffffffffff"), std::numeric_limits<long>::max());
  EXPECT_EQ(ParseAs<long>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseAs<unsigned long>("18446744073709551615"),
            std::numeric_limits<unsigned long>::max());
  EXPECT_EQ(ParseAs<unsigned long>("0xFFFFFFFFFFFFFFFF"),
            std::numeric_limits<unsigned long>::max());
  // A minus sign is refused for an unsigned type; it does not wrap round to the largest value.
  EXPECT_EQ(ParseAs<unsigned long>("-1"), std::nullopt);
}

TEST_CASE("double flags parse the whole text and print the shortest of 15 or 17 digits") {
  EXPECT_EQ(ParseAs<double>("0.1"), 0.1);
  EXPECT_EQ(ParseAs<double>("-1e3"), -1000.0);
  EXPECT_EQ(ParseAs<double>("1.5x"), std::nullopt);
  EXPECT_EQ(ParseAs<double>(""), std::nullopt);

  const struct {
    double value;
    const char* want;
  } kCases[] = {
      {0.1, "0.1"},
      {1.0 / 3, "0.33333333333333331"},  // needs 17 digits to convert back
      {100.0, "100"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.want);
    // 100.0 prints without a decimal point or zeros because the %g format drops them. Infinities
    // and NaN keep their 15-digit form, as the retry with 17 digits is for finite values.
    EXPECT_EQ(flags_internal::Unparse(c.value), c.want);
  }
  // Every printed value reads back to itself.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3, 1e-310, 123456789.123456789, 5e-324}) {
    // The comparison is exact, with no tolerance. 1e-310 and 5e-324 are subnormal, where a double
    // holds fewer significant bits; NaN could not be listed, since it does not equal itself.
    EXPECT_EQ(ParseAs<double>(flags_internal::Unparse(v)), v);
  }
}

TEST_CASE("string and list flags never fail; lists split at every comma") {
  EXPECT_EQ(ParseAs<std::string>("  a b  "), "  a b  ");
  EXPECT_EQ(ParseAs<std::string>(""), "");

  using List = std::vector<std::string>;
  const struct {
    const char* text;
    List want;
  } kCases[] = {
      {"", {}},
      {",", {"", ""}},
      {"a,b,", {"a", "b", ""}},
      {"a", {"a"}},
      {" a , b", {" a ", " b"}},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.text);
    List previous = {"old"};  // the parse replaces the whole list
    std::string err;
    // Called directly because ParseAs would begin with an empty list and could not show that the
    // old item goes away.
    REQUIRE(CoreParseFlag(c.text, &previous, &err));
    EXPECT_EQ(previous, c.want);
    // Blanks and empty items survive the parse, so joining with commas restores each text in the
    // table: {"a", "b", ""} gives "a,b," again.
    EXPECT_EQ(flags_internal::Unparse(c.want), c.text);
  }
}

TEST_CASE("severity flags accept names, dfatal and any int") {
  const struct {
    const char* text;
    // Held as an int so that rows can expect values without a named severity, such as 7 and -1.
    std::optional<int> want;
    const char* error;
  } kCases[] = {
      {" kWarning ", 1, ""},
      {"K3", 3, ""},
      {"DFATAL", 2, ""},
      {"kLogDebugFatal", 2, ""},
      {"info", 0, ""},
      {"ERROR", 2, ""},
      {"kfatal", 3, ""},
      {"7", 7, ""},
      {"-1", -1, ""},
      {"", std::nullopt, "no value provided"},
      {"  ", std::nullopt, "no value provided"},
      {"verbose", std::nullopt,
       "only integers, core::LogSeverity enumerators, and DFATAL are accepted"},
      {"kkinfo", std::nullopt,
       "only integers, core::LogSeverity enumerators, and DFATAL are accepted"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.text);
    std::string error;
    std::optional<LogSeverity> got = ParseAs<LogSeverity>(c.text, &error);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) EXPECT_EQ(static_cast<int>(*got), *c.want);
    // The explanation is compared for refused texts alone; in the accepted rows the error column
    // is not used.
    if (!c.want) EXPECT_EQ(error, c.error);
  }
  // The printed form reads back.
  for (int s : {0, 1, 2, 3, 4, -5}) {
    // 0 to 3 are printed as names, while 4 and -5 have none and go through their decimal form.
    auto severity = static_cast<LogSeverity>(s);
    EXPECT_EQ(ParseAs<LogSeverity>(CoreUnparseFlag(severity)), severity);
  }
  EXPECT_EQ(CoreUnparseFlag(LogSeverity::kWarning), "WARNING");
}

}  // namespace
}  // namespace core
