/*
 * Checks StrCat and StrAppend through their results and through the capacity and address of the
 * string's buffer, which show how often and how far it grew. The argument counts vary so that both
 * the fixed overloads and the variadic templates run.
 */
#include "core/strings/str_cat.h"

#include <cstdint>
#include <limits>
#include <string>

#include "testing/test.h"

namespace core {
namespace {

TEST_CASE("StrCat joins strings and numbers in argument order") {
  const std::string s = "str";
  const char* null_str = nullptr;
  EXPECT_EQ(StrCat(), "");
  EXPECT_EQ(StrCat(""), "");
  EXPECT_EQ(StrCat("", string_view(), null_str, std::string()), "");
  EXPECT_EQ(StrCat(s, "-", 42), "str-42");
  EXPECT_EQ(StrCat(-1, 2u, -3L, 4UL), "-12-34");
  EXPECT_EQ(StrCat(std::numeric_limits<int64_t>::min(), " ", std::numeric_limits<uint64_t>::max()),
            "-9223372036854775808 18446744073709551615");
  // Six significant digits turn 1e6 into exponent form and hide the rounding error of 0.1f;
  // negative zero keeps its sign.
  EXPECT_EQ(StrCat(1.5, " ", 1e6, " ", 0.1f, " ", -0.0), "1.5 1e+06 0.1 -0");
  // Both types promote to int, so the unsigned char prints as a number: "-7" followed by "200".
  EXPECT_EQ(StrCat(short{-7}, static_cast<unsigned char>(200)), "-7200");
  EXPECT_EQ(StrCat("a", "b", "c", "d", "e", "f", 7, 8.25, s), "abcdef78.25str");
  // The explicit length keeps the embedded NUL; a plain const char* argument would end at it, as
  // its size comes from strlen.
  EXPECT_EQ(StrCat(string_view("x\0y", 3), "z"), std::string("x\0yz", 4));
}

TEST_CASE("StrCat allocates exactly the result's size") {
  const std::string twenty(20, 'x');
  EXPECT_EQ(StrCat(twenty, "abc").capacity(), 23u);
  EXPECT_EQ(StrCat(twenty, "a", "b", "c", "d", "e").capacity(), 25u);
  EXPECT_EQ(StrCat("ab", "cd").capacity(), std::string().capacity());  // fits inline
}

TEST_CASE("StrAppend appends after the old contents, growing geometrically") {
  std::string dest = "start:";
  StrAppend(&dest, 1);
  StrAppend(&dest, ",", 2);
  StrAppend(&dest, ",", 3, ",");
  StrAppend(&dest, 4, ",", 5, ",");
  StrAppend(&dest, 6, ",", 7, ",", 8, ",", "end");
  StrAppend(&dest);
  EXPECT_EQ(dest, "start:1,2,3,4,5,6,7,8,end");

  std::string roomy;
  roomy.reserve(100);
  const char* before = roomy.data();
  StrAppend(&roomy, "abc", 1, 2.5);
  EXPECT_EQ(roomy.data(), before);  // enough spare capacity: no reallocation
  EXPECT_EQ(roomy, "abc12.5");

  std::string full(40, 'x');
  full.shrink_to_fit();
  const size_t old_capacity = full.capacity();
  StrAppend(&full, "a", "b");
  // Only 42 characters are needed, so a capacity of at least twice the old one shows geometric
  // growth rather than an exact fit.
  EXPECT_GE(full.capacity(), 2 * old_capacity);
}

// Growing the destination would move the characters such a piece views.
TEST_CASE("StrAppend with pieces viewing the destination itself") {
  std::string s(30, 'a');
  s.shrink_to_fit();
  // Three pieces, two of them inside s, take the AppendPieces branch that joins before growing: 30
  // + 30 + 1 + 3 = 64 characters.
  StrAppend(&s, s, "|", string_view(s).substr(0, 3));
  EXPECT_EQ(s, std::string(30, 'a') + std::string(30, 'a') + "|aaa");

  std::string t = "0123456789012345678901234567";
  t.shrink_to_fit();
  // Five pieces go through the variadic template; substr(20) of the 28 characters is the final
  // "01234567".
  StrAppend(&t, "-", string_view(t).substr(20), "-", t, "!");
  EXPECT_EQ(t, "0123456789012345678901234567-01234567-0123456789012345678901234567!");
}

}  // namespace
}  // namespace core
