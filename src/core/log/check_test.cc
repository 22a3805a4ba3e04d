/*
 * Exercises the check and log macros from outside: a statement that should end the process or
 * write a record runs in a child process, and the parent then looks at the captured output and at
 * how the child ended. Passing checks, operand formatting and the rate-limit states are tested
 * directly in the parent, as they return normally. Expected texts are matched as substrings, so
 * the line prefix ahead of them need not be known.
 */
#include "core/log/check.h"

#include <cerrno>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace log_internal {
namespace {

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Has just the two members CHECK_OK needs here: ok() forces the failure, and the ToString() text
// ends up in the parentheses of the message.
struct FakeStatus {
  bool ok() const { return false; }
  std::string ToString() const { return "INTERNAL: broken"; }
};

TEST_CASE("Failed checks end the process with the condition and both values") {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must capture nothing and set up their
    // own operands.
    void (*body)();
    const char* expected;
    // True for the quiet forms, which end with exit status 1 instead of an abort.
    bool quiet;
  };
  const Case cases[] = {
      {"CHECK", [] { int x = 1; CHECK(x == 2) << "extra " << 5; }, "Check failed: x == 2 extra 5",
       false},
      {"CHECK_EQ", [] { int a = 3; CHECK_EQ(a, 4); }, "Check failed: a == 4 (3 vs. 4) ", false},
      {"CHECK_LT", [] { CHECK_LT(5u, 2u) << "!"; }, "Check failed: 5u < 2u (5 vs. 2) !", false},
      {"CHECK_NE chars", [] { unsigned char c = 10; CHECK_NE(c, 10); },
       "Check failed: c != 10 (unsigned char value 10 vs. 10)", false},
      {"CHECK_EQ strings", [] { const char* p = nullptr; CHECK_EQ(p, "b"); },
       "Check failed: p == \"b\" ((null) vs. b)", false},
      {"CHECK_EQ bools", [] { CHECK_EQ(true, false); }, "Check failed: true == false (1 vs. 0)",
       false},
      {"CHECK_OK", [] { CHECK_OK(FakeStatus()); },
       "Check failed: FakeStatus() is OK (INTERNAL: broken)", false},
      {"CHECK_NOTNULL", [] { int* p = nullptr; CHECK_NOTNULL(p); },
       "Check failed: 'p' Must be non-null", false},
      {"QCHECK", [] { QCHECK(1 + 1 == 3); }, "Check failed: 1 + 1 == 3", true},
      {"LOG(FATAL)", [] { LOG(FATAL) << "bye"; }, "bye", false},
      {"LOG(QFATAL)", [] { LOG(QFATAL) << "quiet bye"; }, "quiet bye", true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    auto r = testing::RunInChild(c.body);
    EXPECT(Contains(r.output, c.expected));
    if (c.quiet) {
      EXPECT(r.exited);
      EXPECT_EQ(r.exit_status, 1);
    } else {
      EXPECT(r.Aborted());
    }
  }
}

TEST_CASE("A plain record made with severity fatal also ends the process") {
  // The severity is an ordinary constructor argument here, so ending the process must depend on
  // the record's severity and not on the LOG(FATAL) macro.
  auto r = testing::RunInChild(
      [] { LogMessage(__FILE__, __LINE__, LogSeverity::kFatal) << "fatal by severity"; });
  EXPECT(r.Aborted());
  EXPECT(Contains(r.output, "fatal by severity\n"));
}

TEST_CASE("CHECK_NOTNULL reports the caller's location") {
  auto r = testing::RunInChild([] {
    int* p = nullptr;
    CHECK_NOTNULL(p);
  });
  EXPECT(r.Aborted());
  // The space before the name shows that the directory part of the path was dropped.
  EXPECT(Contains(r.output, " check_test.cc:"));
  EXPECT_FALSE(Contains(r.output, "log_message.cc"));
}

TEST_CASE("Comparison checks compare integers of mixed signedness by value") {
  std::vector<int> v(3);
  const unsigned big = 4294967295u;
  // Each holds by value; the same comparison through the usual conversions does not.
  CHECK_NE(-1, big);
  // v.size() is 3; converted to size_t, -1 would become the largest value and -1 < 3 would be
  // false.
  CHECK_LT(-1, v.size());
  CHECK_GT(v.size(), -1);
  CHECK_LE(-1L, 0ul);
  // In unsigned arithmetic -5 becomes 4294967291, and 0 >= 4294967291 is false.
  CHECK_GE(0u, static_cast<signed char>(-5));
  CHECK_EQ(static_cast<char>(65), 65u);

  struct Case {
    const char* name;
    void (*body)();
    const char* expected;
  };
  // The reverse of the checks above: these would hold after the usual conversions, for example 2 <
  // -1 turns into 2 < the largest size_t, so a plain comparison would let the child live on.
  const Case cases[] = {
      {"CHECK_EQ", [] { CHECK_EQ(-1, 4294967295u); },
       "Check failed: -1 == 4294967295u (-1 vs. 4294967295)"},
      {"CHECK_LT", [] { std::vector<int> w(2); CHECK_LT(w.size(), -1); },
       "Check failed: w.size() < -1 (2 vs. -1)"},
      {"CHECK_GE", [] { CHECK_GE(-1LL, 0ull); }, "Check failed: -1LL >= 0ull (-1 vs. 0)"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    auto r = testing::RunInChild(c.body);
    EXPECT(r.Aborted());
    EXPECT(Contains(r.output, c.expected));
  }
}

TEST_CASE("Passing checks do nothing and evaluate operands once") {
  int evaluations = 0;
  auto next = [&] { return ++evaluations; };
  // next() yields 1, 2 and 3 in turn, so an operand evaluated twice would make a later check fail
  // or push the final count past 3.
  CHECK(next() == 1);
  CHECK_EQ(next(), 2);
  CHECK_LE(next(), 3) << "never streamed";
  EXPECT_EQ(evaluations, 3);
  int x = 5;
  EXPECT_EQ(CHECK_NOTNULL(&x), &x);
}

TEST_CASE("LOG writes a line, keeps errno, and PLOG appends the error text") {
  auto r = testing::RunInChild([] {
    errno = ENOENT;
    PLOG(ERROR) << "open failed";
    if (errno != ENOENT) LOG(ERROR) << "errno changed";
    LOG(INFO) << "value " << 42 << " " << true;
    LOG_IF(WARNING, false) << "not written";
    VLOG(1) << "not written either";
  });
  EXPECT(r.exited);
  EXPECT(Contains(r.output, "open failed: No such file or directory [2]\n"));
  EXPECT(Contains(r.output, "value 42 true\n"));
  EXPECT_FALSE(Contains(r.output, "errno changed"));
  // Covers both suppressed statements, since the VLOG text begins with the same words.
  EXPECT_FALSE(Contains(r.output, "not written"));
}

TEST_CASE("A value that fails to stream does not silence the rest of the record") {
  auto r = testing::RunInChild([] {
    errno = EACCES;
    // The null C string adds no text, but "after" and the errno text must still follow it.
    PLOG(INFO) << "before " << static_cast<const char*>(nullptr) << "after";
  });
  EXPECT(r.exited);
  EXPECT(Contains(r.output, "before after: Permission denied [13]\n"));
}

TEST_CASE("A message that ends with a newline gets no second one") {
  auto r = testing::RunInChild([] {
    LOG(INFO) << "first\n";
    LOG(INFO) << "second" << std::endl;
    LOG(INFO) << "third";
  });
  EXPECT(Contains(r.output, "first\nI"));
  EXPECT(Contains(r.output, "second\nI"));
  EXPECT(Contains(r.output, "third\n"));
  EXPECT_FALSE(Contains(r.output, "\n\n"));
}

TEST_CASE("MakeCheckOpString shows each operand type as documented") {
  const unsigned char text[] = "abc";
  unsigned char* null_uchar = nullptr;
  signed char* null_schar = nullptr;
  const void* null_void = nullptr;
  // Taking the operands by value decays arrays to pointers, so "b" arrives as const char*. The
  // returned string is heap-allocated and the unique_ptr frees it.
  auto str = [](auto a, auto b) {
    std::unique_ptr<std::string> s(MakeCheckOpString(a, b, "a == b"));
    return *s;
  };
  struct Case {
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {str(true, false), "a == b (1 vs. 0)"},
      {str(static_cast<unsigned char>('x'), static_cast<unsigned char>(10)),
       "a == b ('x' vs. unsigned char value 10)"},
      {str(static_cast<const char*>(nullptr), "b"), "a == b ((null) vs. b)"},
      {str(null_uchar, const_cast<unsigned char*>(text)), "a == b ((null) vs. abc)"},
      {str(&text[0], null_uchar), "a == b (abc vs. (null))"},
      {str(null_schar, null_schar), "a == b ((null) vs. (null))"},
      {str(null_void, null_void), "a == b ((null) vs. (null))"},
      {str(1L, -2L), "a == b (1 vs. -2)"},
      {str(0.5, 2.0), "a == b (0.5 vs. 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST_CASE("Rate-limited statements log on the documented calls") {
  LogEveryNState every3, every0;
  LogFirstNState first2;
  LogEveryPow2State pow2;
  std::string every3_calls, first2_calls, pow2_calls;
  for (int call = 1; call <= 8; ++call) {
    if (every3.ShouldLog(3)) every3_calls += std::to_string(call);
    if (first2.ShouldLog(2)) first2_calls += std::to_string(call);
    if (pow2.ShouldLog()) pow2_calls += std::to_string(call);
    EXPECT_FALSE(every0.ShouldLog(0));
  }
  EXPECT_EQ(every3_calls, "147");
  EXPECT_EQ(first2_calls, "12");
  EXPECT_EQ(pow2_calls, "1248");

  // Intervals whose length in cycles passes the clock's range must not wrap into the past.
  for (double seconds : {3600.0, 1e10, 1e300, std::numeric_limits<double>::infinity()}) {
    CAPTURE(seconds);
    LogEveryNSecState state;
    // The state is new, so the first call logs; if the next due time wrapped round into the past,
    // the second call would log as well.
    EXPECT(state.ShouldLog(seconds));
    EXPECT_FALSE(state.ShouldLog(seconds));
  }
}

TEST_CASE("Statement macros log on the documented calls") {
  auto r = testing::RunInChild([] {
    // The counters belong to the statements and outlive an iteration: over i = 1 to 7 the interval
    // of 3 picks 1, 4 and 7, and the powers of two pick 1, 2 and 4.
    for (int i = 1; i <= 7; ++i) {
      LOG_EVERY_N(INFO, 3) << "every3:" << i;
      LOG_FIRST_N(INFO, 2) << "first2:" << i;
      LOG_EVERY_POW_2(INFO) << "pow2:" << i;
    }
  });
  for (const char* expected : {"every3:1\n", "every3:4\n", "every3:7\n", "first2:1\n",
                               "first2:2\n", "pow2:1\n", "pow2:2\n", "pow2:4\n"}) {
    CAPTURE(expected);
    EXPECT(Contains(r.output, expected));
  }
  for (const char* absent : {"every3:2\n", "first2:3\n", "pow2:3\n", "pow2:5\n"}) {
    CAPTURE(absent);
    EXPECT_FALSE(Contains(r.output, absent));
  }
}

}  // namespace
}  // namespace log_internal
}  // namespace core
