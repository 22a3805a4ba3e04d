/*
 * Checks the integer parsers, the string copy and the comma formatter, mostly on edge values. Each
 * case of the parse table runs through both strto32_adapter and ParseInt32Prefix, which must agree
 * on value, errno and bytes consumed. The formatter is compared with a second implementation that
 * inserts commas into std::to_string output.
 */
#include "util/strings/numbers.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/test.h"

namespace {

// Planted before the calls of the parse table; being distinct from ERANGE, it shows whether errno
// was handed back or overwritten.
constexpr int kUntouchedErrno = 12345;

TEST_CASE("strto32_adapter saturates 32-bit overflow with ERANGE and keeps errno otherwise") {
  struct Case {
    const char* text;
    int base;
    int32_t value;
    int errno_after;
    size_t consumed;
  };
  const Case cases[] = {
      {"2147483647", 10, INT32_MAX, kUntouchedErrno, 10},
      {"2147483648", 10, INT32_MAX, ERANGE, 10},
      {"-2147483648", 10, INT32_MIN, kUntouchedErrno, 11},
      {"-2147483649", 10, INT32_MIN, ERANGE, 11},
      {"99999999999999999999", 10, INT32_MAX, ERANGE, 20},    // overflows long too
      {"-99999999999999999999", 10, INT32_MIN, ERANGE, 21},
      {"  12abc", 10, 12, kUntouchedErrno, 4},
      {"ff", 16, 255, kUntouchedErrno, 2},
      {"0x10", 0, 16, kUntouchedErrno, 4},
      {"abc", 10, 0, kUntouchedErrno, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    errno = kUntouchedErrno;
    char* end = nullptr;
    EXPECT_EQ(strto32_adapter(c.text, &end, c.base), c.value);
    EXPECT_EQ(errno, c.errno_after);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);

    // Starts at a count that no case expects, so a call that did not store its result would show.
    size_t consumed = 999;
    errno = kUntouchedErrno;
    EXPECT_EQ(strings::ParseInt32Prefix(c.text, &consumed, c.base), c.value);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(errno, c.errno_after);
  }
}

TEST_CASE("ParseInt32Prefix stops at the end of the view, not of the underlying buffer") {
  const std::string text = "12345";
  size_t consumed = 0;
  // The buffer goes on with 45, so reading past the view would give 12345 and consume 5.
  EXPECT_EQ(strings::ParseInt32Prefix(std::string_view(text).substr(0, 3), &consumed, 10), 123);
  EXPECT_EQ(consumed, 3u);
  EXPECT_EQ(strings::ParseInt32Prefix("7", nullptr, 10), 7);
}

TEST_CASE("ParseInt32Prefix consumes nothing for a base strtol refuses") {
  for (const int base : {-1, 1, 37}) {
    CAPTURE(base);
    size_t consumed = 999;
    EXPECT_EQ(strings::ParseInt32Prefix("123", &consumed, base), 0);
    EXPECT_EQ(consumed, 0u);
  }
}

TEST_CASE("strdup_with_new copies, and maps null to null") {
  EXPECT(strdup_with_new(nullptr) == nullptr);
  const char source[] = "hello";
  char* copy = strdup_with_new(source);
  REQUIRE(copy != nullptr);
  EXPECT(copy != source);
  EXPECT_EQ(std::string(copy), "hello");
  delete[] copy;
}

}  // namespace

namespace {

// The reference: the C library's decimal text, a comma inserted before every third digit from
// the right.
std::string CommasByInsertion(int64_t value) {
  std::string text = std::to_string(value);
  const size_t first_digit = value < 0 ? 1 : 0;
  // For -1234567, i starts at 8 and commas go in at 5 and then 2; the loop ends there because 2 >
  // 4 fails, so no comma follows the sign.
  for (size_t i = text.size(); i > first_digit + 3; i -= 3) text.insert(i - 3, ",");
  return text;
}

TEST_CASE("SimpleItoaWithCommas groups digits by three and keeps the minus sign in front") {
  EXPECT_EQ(strings::SimpleItoaWithCommas(-1234567), "-1,234,567");
  EXPECT_EQ(strings::SimpleItoaWithCommas(INT64_MIN), "-9,223,372,036,854,775,808");
  std::vector<int64_t> values = {0, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  // The bound keeps p *= 10 from overflowing: the last p used is 10^17, and the step after it
  // gives 10^18, which still fits.
  for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10) {
    // Around 1000 this gives 999, 1000 and 1001 with their negatives, where the first comma
    // appears.
    for (int64_t v : {p - 1, p, p + 1, -p, -p + 1, -p - 1}) values.push_back(v);
  }
  for (int64_t v : values) {
    CAPTURE(v);
    EXPECT_EQ(strings::SimpleItoaWithCommas(v), CommasByInsertion(v));
  }
}

}  // namespace
