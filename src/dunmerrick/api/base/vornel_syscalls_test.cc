/*
 * Checks how the wrappers read their two environment settings, probe the kernel and pass calls on
 * to it. WithEnvironment runs a body in a child process under chosen settings; the body prints
 * what it finds to stderr, and the parent compares that text with the expected one. The later
 * tests build a FakeVornelKernel in the child and give it versions before the first wrapper call,
 * so that the probe meets the fake's answers. Versions travel as one integer, major << 16 | minor.
 */
#include "dunmerrick/api/base/vornel_syscalls.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "dunmerrick/api/base/testing/fake_vornel_kernel.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using dunmerrick::api::base::kGetQtid;
using dunmerrick::api::base::kSwgAdd;
using dunmerrick::api::base::kSwgCreate;
using dunmerrick::api::base::kSwgCreate1;
using dunmerrick::api::base::kSwgDelete;
using dunmerrick::api::base::kSwgInterfaceLevel;
using dunmerrick::api::base::kSwgLeave;
using dunmerrick::api::base::kSwgUnpoll;
using dunmerrick::api::base::kSwgWaitForPoll;
using dunmerrick::api::base::kSwitchTo;
using dunmerrick::api::base::kTear;
using dunmerrick::api::base::kUntear;
using dunmerrick::api::base::kVersionQuery;
using dunmerrick::api::base::VornelSyscallNum;
using dunmerrick::api::base::VornelSyscalls;
using dunmerrick::api::base::fake_kernel::FakeVornelKernel;

// The wrappers answer a missing qsyscall with the negated errno value; ENOSYS is 38 on Linux,
// hence the -38 in the expected texts.
constexpr int kENOSYS = -ENOSYS;

// Runs body in a child, unprobed, with exactly the two environment settings given (null: unset).
testing::ChildResult WithEnvironment(const char* disable, const char* require,
                                     const std::function<void()>& body) {
  // The environment and the probe's state change in the child alone, so one table row cannot
  // influence the next.
  return testing::RunInChild([&] {
    VornelSyscalls::ResetForTesting();  // the test binary may have probed already
    // Cleared first, since the child inherits the test runner's environment. Null therefore means
    // unset, while an empty string is really set.
    unsetenv("DUNMERRICK_API_VORNEL_SYSCALLS_DISABLE");
    unsetenv("DUNMERRICK_API_VORNEL_SYSCALLS_REQUIRE_VERSION");
    if (disable) setenv("DUNMERRICK_API_VORNEL_SYSCALLS_DISABLE", disable, 1);
    if (require) setenv("DUNMERRICK_API_VORNEL_SYSCALLS_REQUIRE_VERSION", require, 1);
    body();
  });
}

// Every wrapper, with the qsyscall it issues; -38 from each is what an absent extension gives.
int CallEveryWrapper(int results[11]) {
  long qtid = 0;
  int word = 0;
  // Ends at 11, the size of results here and in both callers; a further wrapper needs all three
  // changed together.
  int i = 0;
  results[i++] = VornelSyscalls::get_qtid(&qtid);
  results[i++] = VornelSyscalls::swg_create();
  results[i++] = VornelSyscalls::swg_add(3);
  results[i++] = VornelSyscalls::swg_leave();
  results[i++] = VornelSyscalls::swg_unpoll(3, 4);
  results[i++] = VornelSyscalls::swg_wait_for_poll(3, 4, 5);
  results[i++] = VornelSyscalls::swg_delete(3);
  results[i++] = VornelSyscalls::tear(&word, 1);
  results[i++] = VornelSyscalls::untear(9);
  results[i++] = VornelSyscalls::swg_create1(7);
  results[i++] = VornelSyscalls::Invoke(kSwitchTo, 2, 9, 0, 0, 0, 8);
  return i;
}

TEST_CASE("On this kernel every wrapper answers -38 and every query false (child)") {
  testing::ChildResult r = WithEnvironment(nullptr, nullptr, [] {
    int results[11];
    const int n = CallEveryWrapper(results);
    for (int i = 0; i < n; ++i) {
      // The child prints here on a mismatch alone, so the expected output is just the final base
      // text.
      if (results[i] != kENOSYS) fprintf(stderr, "wrapper %d answered %d\n", i, results[i]);
    }
    if (VornelSyscalls::Supported()) fprintf(stderr, "Supported\n");
    for (int q = 0; q < VornelSyscalls::kNumSyscalls; ++q) {
      if (VornelSyscalls::HaveVersion(static_cast<VornelSyscallNum>(q), 0, 0)) {
        fprintf(stderr, "HaveVersion %d\n", q);
      }
    }
    fprintf(stderr, "base %ld", static_cast<long>(VornelSyscalls::BaseOffsetForTesting()));
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "base -1");
}

TEST_CASE("Malformed requirement lists are fatal with their check texts (child)") {
  struct Case {
    const char* require;
    const char* want;
  };
  // The wanted texts quote the source of the failed check, so renaming a variable in the parser
  // changes them. In "1,1,6::" the second ':' stands where the ',' after an empty token should be.
  // 32768 and 65536 are the first values past the limits: 15 bits for the major and 16 for the
  // minor leave the sign bit free to mark a disabled qsyscall.
  const Case cases[] = {
      {"1,1", "Check c == ',' failed: Invalid separator."},
      {"1,1,6,", "Check c == ':' failed: Invalid separator."},
      {"1:1,6", "Check c == ',' failed: Invalid separator."},
      {"1,1,6::", "Check c == ',' failed: Invalid separator."},
      {"-2,0,0", "Check value >= -1 failed: Invalid token."},
      {"1,1,x", "Check isdigit(*p) || *p == '-' failed: Invalid token."},
      {"1,1 ,6", "Check isdigit(*p) || *p == '-' failed: Invalid token."},
      {"1,2-3,0", "invalid token '2-3'"},
      {"1,-,0", "invalid token '-'"},
      {"1,99999999999,0", "invalid token '99999999999'"},
      {"2,0,0:-1,-1,-1", "Check is_first_triplet failed: 'Disable all' entry is not the first."},
      {"-1,0,0", "Check token[0] >= 0 failed: Invalid qsyscall number."},
      {"1,32768,0", "Check major < (1 << 15) failed: Invalid major."},
      {"1,1,65536", "Check minor < (1 << 16) failed: Invalid minor."},
  };
  for (const Case& c : cases) {
    CAPTURE(c.require);
    testing::ChildResult r =
        WithEnvironment(nullptr, c.require, [] { VornelSyscalls::ProcessEnvironmentOptions(); });
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.want), std::string::npos);
  }
}

TEST_CASE("Requirement lists set the minimum versions (child)") {
  struct Case {
    const char* disable;
    const char* require;
    bool result;
    const char* want;  // minimums of qsyscalls 0, 1, 2 and 20 as major.minor, -1 disabled
  };
  // "1,32767,65535" packs to 0x7fffffff, the largest int32. A -1 in either version part disables
  // the qsyscall; after "-1,-1,-1" has disabled the lot, "2,0,0" brings number 2 back at 0.0. The
  // result is false in the rows where number 0, the version query, ends up disabled or the disable
  // setting begins with '1'; disabling 20 leaves it true.
  const Case cases[] = {
      {nullptr, nullptr, true, "0.0 0.0 0.0 0.0"},
      {nullptr, "", true, "0.0 0.0 0.0 0.0"},
      {nullptr, "1,1,6:20,-1,-1", true, "0.0 1.6 0.0 -1"},
      {nullptr, "1,1,6:1,2,0", true, "0.0 2.0 0.0 0.0"},  // later triplets overwrite
      {nullptr, "33,1,1", true, "0.0 0.0 0.0 0.0"},       // ignored
      {nullptr, "20,5,-1", true, "0.0 0.0 0.0 -1"},
      {nullptr, "1,32767,65535", true, "0.0 32767.65535 0.0 0.0"},
      {nullptr, "1,1,", true, "0.0 1.0 0.0 0.0"},  // an empty token reads as 0
      {nullptr, "-1,-1,-1:2,0,0", false, "-1 -1 0.0 -1"},
      {nullptr, "0,-1,0", false, "-1 0.0 0.0 0.0"},
      // A value beginning with '1' disables everything before the requirement is even read.
      {"1", "1,1", false, "0.0 0.0 0.0 0.0"},
      {"1yes", "2,0,0", false, "0.0 0.0 0.0 0.0"},
      {"0", "20,-1,-1", true, "0.0 0.0 0.0 -1"},
      {"true", nullptr, true, "0.0 0.0 0.0 0.0"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.disable);
    CAPTURE(c.require);
    testing::ChildResult r = WithEnvironment(c.disable, c.require, [] {
      const bool result = VornelSyscalls::ProcessEnvironmentOptions();
      fprintf(stderr, "%d", result);
      for (int n : {0, 1, 2, 20}) {
        const int32_t v = VornelSyscalls::MinVersionForTesting(n);
        // Disabled is tested before splitting, since -1 would otherwise print as -1.65535: the
        // shift keeps the sign and the mask gives 0xffff.
        if (v < 0) {
          fprintf(stderr, " %d", v);
        } else {
          fprintf(stderr, " %d.%d", v >> 16, v & 0xffff);
        }
      }
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, std::to_string(c.result) + " " + c.want);
  }
}

TEST_CASE("A requirement longer than 510 characters is cut there (child)") {
  // 505 characters of triplets, then "1,0,1" up to the 510th character; a 511th character would
  // have made the last minor 10.
  std::string require;
  for (int i = 0; i < 83; ++i) require += "2,0,0:";
  require += "20,0,0:";
  require += "1,0,1";
  REQUIRE_EQ(require.size(), 510u);
  require += "0";
  testing::ChildResult r = WithEnvironment(nullptr, require.c_str(), [] {
    VornelSyscalls::ProcessEnvironmentOptions();
    const int32_t v = VornelSyscalls::MinVersionForTesting(1);
    fprintf(stderr, "%d.%d", v >> 16, v & 0xffff);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "0.1");
}

TEST_CASE("The probe applies built-in minimums against the kernel's answers (fake kernel)") {
  struct Case {
    const char* require;
    long kernel_version;  // the fake kernel's answer for switch-to
    bool supported;
  };
  // The effective minimum is the larger of the requirement and the built-in 1.4, so a kernel at
  // 1.4 passes with "1,1,2" and with no requirement, but would not with "1,1,9".
  const Case cases[] = {
      {"1,1,2", 1 << 16 | 3, false},  // 1.2 is raised to 1.4
      {"1,1,2", 1 << 16 | 4, true},
      {nullptr, 1 << 16 | 4, true},
      {"1,1,9", 1 << 16 | 8, false},  // 1.9 stays 1.9
      {"1,1,9", 1 << 16 | 9, true},
      {"1,1,9", 2 << 16 | 9, false},  // majors must match exactly
      {nullptr, 2 << 16 | 4, false},
      {nullptr, -ENOSYS, false},
      {"1,-1,-1", 1 << 16 | 4, false},  // disabled
  };
  for (const Case& c : cases) {
    CAPTURE(c.require);
    CAPTURE(c.kernel_version);
    testing::ChildResult r = WithEnvironment(nullptr, c.require, [&] {
      FakeVornelKernel kernel;
      kernel.SetAllVersions(0, 0);
      kernel.SetVersion(kSwitchTo, c.kernel_version);
      kernel.SetVersion(kSwgInterfaceLevel, 2 << 16);
      kernel.SetResult(kSwitchTo, 17);
      // A statement of its own: the order in which function arguments are evaluated is
      // unspecified, and the entry is to be read after this first call.
      const int answer = VornelSyscalls::Invoke(kSwitchTo, 2, 9, 0, 0, 0, 8);
      fprintf(stderr, "%d %d %d", VornelSyscalls::Supported(),
              VornelSyscalls::EntryForTesting(kSwitchTo), answer);
    });
    EXPECT_EQ(r.exit_status, 0);
    // The first figure, Supported, is 1 in both outcomes, since it does not hang on switch-to.
    // Entry 2 goes with the fake's answer 17, entry 1 with -38.
    EXPECT_EQ(r.output, c.supported ? "1 2 17" : "1 1 -38");
  }
}

TEST_CASE("Without a supported version query nothing is supported (fake kernel)") {
  struct Case {
    const char* disable;
    unsigned long aux;
    long query_answer;  // the answer about qsyscall 0
    const char* want;   // Supported, entry of get_qtid, get_qtid's answer, base
  };
  // The base comes from aux and is still 1000 in the rows where the kernel answers 1.0 or -ENOSYS.
  // There get_qtid is refused although the fake offers it at 0.0, because the version query itself
  // did not match. With the disable setting the announced base is not taken up.
  const Case cases[] = {
      {nullptr, 1000, 0, "1 2 0 1000"},
      {nullptr, 1000, 5, "1 2 0 1000"},  // minor 5 satisfies 0.0
      {nullptr, 1000, 1 << 16, "0 1 -38 1000"},
      {nullptr, 1000, -ENOSYS, "0 1 -38 1000"},
      {nullptr, 0, 0, "0 1 -38 -1"},                    // nothing announced
      {nullptr, 0x1'0000'0000UL, 0, "0 1 -38 -1"},      // only the low 32 bits count
      {"1", 1000, 0, "0 1 -38 -1"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.aux);
    CAPTURE(c.query_answer);
    testing::ChildResult r = WithEnvironment(c.disable, nullptr, [&] {
      FakeVornelKernel kernel(c.aux);
      kernel.SetAllVersions(0, 0);
      kernel.SetVersion(kVersionQuery, c.query_answer);
      long qtid = 0;
      const int answer = VornelSyscalls::get_qtid(&qtid);
      fprintf(stderr, "%d %d %d %ld", VornelSyscalls::Supported(),
              VornelSyscalls::EntryForTesting(kGetQtid), answer,
              static_cast<long>(VornelSyscalls::BaseOffsetForTesting()));
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, c.want);
  }
}

TEST_CASE("Wrappers pass their arguments in order to base plus their number (fake kernel)") {
  testing::ChildResult r = WithEnvironment(nullptr, nullptr, [] {
    FakeVornelKernel kernel;
    kernel.SetAllVersions(0, 1);
    kernel.SetVersion(kSwitchTo, 1 << 16 | 6);
    kernel.SetVersion(kSwgInterfaceLevel, 2 << 16);
    kernel.SetVersion(9, 1 << 16);
    kernel.SetResult(kSwgCreate, 5);
    // Tear and get_qtid fail in two ways: tear returns the kernel's -EAGAIN as it is, -11, while
    // get_qtid turns its error into -1 and errno.
    kernel.SetResult(kTear, -EAGAIN);
    kernel.SetResult(kGetQtid, -EPERM);
    int results[11];
    const int n = CallEveryWrapper(results);
    for (int i = 0; i < n; ++i) fprintf(stderr, "%d ", results[i]);
    // errno still holds get_qtid's EPERM here, which shows that the later failing tear does not
    // overwrite it with EAGAIN.
    fprintf(stderr, "errno=%d\n", errno);
    for (int i = 0; i < kernel.num_calls(); ++i) {
      const FakeVornelKernel::Call& call = kernel.call(i);
      // Subtracting the base leaves the qsyscall's own number, so the expected lines do not depend
      // on the fake's default base.
      fprintf(stderr, "%ld%s", call.number - kernel.base(), call.through_libc ? " libc" : "");
      for (long a : call.args) fprintf(stderr, " %ld", a);
      fprintf(stderr, "\n");
    }
  });
  EXPECT_EQ(r.exit_status, 0);
  // After the first, a line is the number, then six arguments with unused ones as 0: "14 3 4 5 0 0
  // 0" is swg_wait_for_poll(3, 4, 5).
  const std::string lines[] = {
      // get_qtid failed through the C library: -1 and errno EPERM (the argument is a pointer).
      "-1 5 0 0 0 0 0 -11 0 0 0 errno=1\n",
      "6 0 0 0 0 0 0\n",
      "7 3 0 0 0 0 0\n",
      "8 0 0 0 0 0 0\n",
      "12 3 4 0 0 0 0\n",
      "14 3 4 5 0 0 0\n",
      "15 3 0 0 0 0 0\n",
      "21 9 0 0 0 0 0\n",
      "27 7 0 0 0 0 0\n",
      "1 2 9 0 0 0 8\n",
  };
  for (const std::string& line : lines) {
    CAPTURE(line);
    EXPECT_NE(r.output.find(line), std::string::npos);
  }
  // get_qtid and tear carry the address of a local as first argument, so the match stops before
  // it; the leading newline pins the number to the start of a line.
  EXPECT_NE(r.output.find("\n2 libc "), std::string::npos);
  EXPECT_NE(r.output.find("\n20 "), std::string::npos);
}

TEST_CASE("HaveVersion asks the kernel for the exact major and a minor at least as large") {
  struct Case {
    VornelSyscallNum n;
    int major, minor;
    bool want;
  };
  // Switch-to stands at 1.6 in the fake: 1.6 is met, 1.7 asks for too high a minor, and 0.6 fails
  // on the major although the kernel's is higher.
  const Case cases[] = {
      {kSwitchTo, 1, 6, true},   {kSwitchTo, 1, 7, false},  {kSwitchTo, 0, 6, false},
      {kGetQtid, 0, 0, true},    {kTear, 0, 2, true},       {kTear, 0, 3, false},
      {kUntear, 0, 0, false},  // not supported: the kernel answers -38
      {static_cast<VornelSyscallNum>(33), 0, 0, false},
  };
  testing::ChildResult r = WithEnvironment(nullptr, nullptr, [&] {
    FakeVornelKernel kernel;
    kernel.SetAllVersions(0, 1);
    kernel.SetVersion(kSwitchTo, 1 << 16 | 6);
    kernel.SetVersion(kTear, 2);
    kernel.SetVersion(kUntear, -ENOSYS);
    for (const Case& c : cases) fprintf(stderr, "%d", VornelSyscalls::HaveVersion(c.n, c.major, c.minor));
  });
  std::string want;
  for (const Case& c : cases) want += c.want ? "1" : "0";
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, want);
}

}  // namespace
