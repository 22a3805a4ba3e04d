// The release forms of the debug-only statements. This file is compiled with NDEBUG defined
// (see src/core/CMakeLists.txt), whatever the build type.
#ifndef NDEBUG
#error "check_ndebug_test.cc must be compiled with NDEBUG"
#endif

#include <string>
#include <vector>

#include "core/log/check.h"
#include "core/log/log.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace {

enum class Color { kRed, kBlue };

TEST_CASE("Without debug checks, DCHECK and DLOG neither evaluate, log nor end the process") {
  // The body runs in a child so that the parent can inspect its output and exit status; an
  // evaluated operand would show up there as the "evaluated" line.
  auto r = testing::RunInChild([] {
    int evaluations = 0;
    auto count = [&] { return ++evaluations; };
    std::vector<int> v(2);
    int negative = -1;
    DCHECK(count() == 0) << "never";
    DCHECK_EQ(count(), 0);
    DCHECK_NE(count(), count());
    // By value 2 < -1 is false, so this check and the next would fail if their operands were
    // compared.
    DCHECK_LT(v.size(), negative);  // mixed signedness type-checks without a warning
    DCHECK_GE(negative, v.size());
    // Color has no stream operator declared here, yet the statement must still compile.
    DCHECK_LE(Color::kBlue, Color::kRed);
    DCHECK_GT(count(), 100);
    DLOG(INFO) << "dlog " << count();
    DLOG_IF(ERROR, count() > 0) << "dlog_if";
    if (evaluations != 0) LOG(ERROR) << "evaluated " << evaluations;
    LOG(DFATAL) << "debug-fatal stays an error";
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output.find("evaluated"), std::string::npos);
  EXPECT_EQ(r.output.find("dlog"), std::string::npos);
  EXPECT_EQ(r.output.find("never"), std::string::npos);
  EXPECT_NE(r.output.find("debug-fatal stays an error"), std::string::npos);
}

TEST_CASE("Without debug checks, CHECK still ends the process") {
  // Under the usual conversions -1 becomes 4294967295 and the two are equal, so the abort shows
  // that the comparison is by value here too.
  auto r = testing::RunInChild([] { CHECK_EQ(-1, 4294967295u); });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check failed: -1 == 4294967295u"), std::string::npos);
}

}  // namespace
}  // namespace core
