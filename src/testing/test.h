// The one header every test includes.
//
// doctest's short assertion names (CHECK, CHECK_EQ, ...) collide with the system's own fatal check
// macros, so tests use these names instead: EXPECT_* records a failure and lets the test case go
// on; REQUIRE_* records it and stops the test case. The suffix names the comparison (_EQ equal,
// _NE not equal, _LT/_LE/_GT/_GE ordered, _FALSE negated).
#ifndef TESTING_TEST_H_
#define TESTING_TEST_H_

#define DOCTEST_CONFIG_NO_SHORT_MACRO_NAMES
// Each assertion is one call into doctest instead of an inline block with its own exception
// handler: the test files compile about a quarter faster. An exception thrown inside an assertion
// still fails the test case; it ends the case instead of only that assertion.
#define DOCTEST_CONFIG_SUPER_FAST_ASSERTS
#include <doctest/doctest.h>

#include <string_view>
#include <utility>

#define TEST_CASE DOCTEST_TEST_CASE
#define SUBCASE DOCTEST_SUBCASE
// CAPTURE names its value through a reference of its own: doctest's message keeps the expression
// in a lambda, and clang 14 cannot capture a structured binding, which the case tables' loops
// capture all the time. A C string is shown as its text (doctest would print the pointer).
#define CAPTURE(x) TESTING_CAPTURE_AS(DOCTEST_ANONYMOUS(TESTING_CAPTURED_), #x " := ", x)
#define TESTING_CAPTURE_AS(name, label, x)                   \
  const auto& name = ::testing::capture_internal::Shown(x); \
  DOCTEST_INFO(label, name)

namespace testing::capture_internal {
// An lvalue is shown where it is; a temporary is moved into the capture, which keeps it.
template <typename T>
T Shown(T&& value) {
  return std::forward<T>(value);
}
inline std::string_view Shown(const char* text) {
  return text == nullptr ? std::string_view("(null)") : std::string_view(text);
}
inline std::string_view Shown(char* text) { return Shown(static_cast<const char*>(text)); }
}  // namespace testing::capture_internal
#define MESSAGE DOCTEST_MESSAGE
#define FAIL_TEST DOCTEST_FAIL
#define EXPECT DOCTEST_CHECK
#define EXPECT_FALSE DOCTEST_CHECK_FALSE
#define EXPECT_EQ DOCTEST_CHECK_EQ
#define EXPECT_NE DOCTEST_CHECK_NE
#define EXPECT_LT DOCTEST_CHECK_LT
#define EXPECT_LE DOCTEST_CHECK_LE
#define EXPECT_GT DOCTEST_CHECK_GT
#define EXPECT_GE DOCTEST_CHECK_GE
#define REQUIRE DOCTEST_REQUIRE
#define REQUIRE_FALSE DOCTEST_REQUIRE_FALSE
#define REQUIRE_EQ DOCTEST_REQUIRE_EQ
#define REQUIRE_NE DOCTEST_REQUIRE_NE
#define REQUIRE_LT DOCTEST_REQUIRE_LT
#define REQUIRE_LE DOCTEST_REQUIRE_LE
#define REQUIRE_GT DOCTEST_REQUIRE_GT
#define REQUIRE_GE DOCTEST_REQUIRE_GE

#endif  // TESTING_TEST_H_
