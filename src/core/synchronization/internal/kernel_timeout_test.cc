/*
 * Checks the encoding of KernelTimeout and its conversions, for absolute times, for durations and
 * for a process with task migration enabled. Clock-dependent results are bracketed between two
 * readings or compared with a slack of 50 ms. The migration case needs a second process, because
 * the choice of clock is cached once per process: the last test starts this binary again, running
 * only the probe, and reads the verdict from its exit status.
 */
#include "core/synchronization/internal/kernel_timeout.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/time/clock.h"
#include "testing/test.h"

extern char** environ;

namespace core {
namespace synchronization_internal {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// Slack for two clock reads taken at slightly different times.
constexpr int64_t kSlackNanos = 50 * 1000 * 1000;

TEST_CASE("KernelTimeout from a time keeps the absolute nanoseconds") {
  struct Case {
    Time t;
    uint64_t word;
    int64_t abs_nanos;
  };
  const Case cases[] = {
      {InfiniteFuture(), kNever, kMax},
      {FromUnixNanos(kMax), kNever, kMax},
      {UnixEpoch(), 0, 1},  // 0 is never handed on
      {FromUnixNanos(-5), 0, 1},
      {InfinitePast(), 0, 1},
      {FromUnixNanos(1), 2, 1},
      {FromUnixNanos(1'500'000'000), 3'000'000'000, 1'500'000'000},
      {FromUnixNanos(kMax - 1), static_cast<uint64_t>(kMax - 1) << 1, kMax - 1},
  };
  for (const Case& c : cases) {
    const KernelTimeout t(c.t);
    CAPTURE(c.abs_nanos);
    EXPECT_EQ(t.RawWordForTesting(), c.word);
    EXPECT_EQ(t.has_timeout(), c.word != kNever);
    EXPECT_EQ(t.MakeAbsNanos(), c.abs_nanos);
    // The no-time-out word is all ones, so its bit 0 is set and it would not count as absolute.
    if (t.has_timeout()) EXPECT(t.is_absolute_timeout());
  }
  // 1,500,000,000 ns must split into 1 s and 500,000,000 ns.
  const timespec ts = KernelTimeout(FromUnixNanos(1'500'000'000)).MakeAbsTimespec();
  EXPECT_EQ(ts.tv_sec, 1);
  EXPECT_EQ(ts.tv_nsec, 500'000'000);
  // A moment 1.5 s after the epoch is long past, so the time left is clamped to 0.
  EXPECT_EQ(KernelTimeout(FromUnixNanos(1'500'000'000)).InNanosecondsFromNow(), 0);
}

TEST_CASE("KernelTimeout from a duration is a deadline on the steady clock") {
  EXPECT_FALSE(KernelTimeout(InfiniteDuration()).has_timeout());
  // Adding the steady clock's reading to a value this close to the int64 limit goes past it, which
  // must give no time-out rather than wrap round.
  EXPECT_FALSE(KernelTimeout(Nanoseconds(kMax - 1000)).has_timeout());
  EXPECT_FALSE(KernelTimeout::Never().has_timeout());
  EXPECT_EQ(KernelTimeout::Never().InNanosecondsFromNow(), kMax);
  EXPECT_EQ(KernelTimeout::Never().MakeAbsNanos(), kMax);

  // Non-positive durations are clamped to 0, so the deadline equals the steady reading taken
  // during construction and must lie between the two readings around it.
  for (Duration d : {ZeroDuration(), -Seconds(3), -InfiniteDuration()}) {
    const int64_t before = KernelTimeout::SteadyClockNow();
    const KernelTimeout t(d);
    const int64_t after = KernelTimeout::SteadyClockNow();
    REQUIRE(t.has_timeout());
    EXPECT(t.is_relative_timeout());
    const int64_t deadline = static_cast<int64_t>(t.RawWordForTesting() >> 1);
    EXPECT_GE(deadline, before);
    EXPECT_LE(deadline, after);
    EXPECT_EQ(t.InNanosecondsFromNow(), 0);
    const timespec rel = t.MakeRelativeTimespec();
    EXPECT_EQ(rel.tv_sec, 0);
    EXPECT_EQ(rel.tv_nsec, 0);
  }

  const KernelTimeout t(Seconds(10));
  const int64_t left = t.InNanosecondsFromNow();
  EXPECT_GT(left, 10'000'000'000 - kSlackNanos);
  EXPECT_LE(left, 10'000'000'000);
  const int64_t abs = t.MakeAbsNanos();
  // Read after the conversion, so it can only be equal or later while the clock runs forward. That
  // is why abs is bounded above by it exactly and below with slack.
  const int64_t expected = GetCurrentTimeNanos() + 10'000'000'000;
  EXPECT_LE(abs, expected);
  EXPECT_GT(abs, expected - kSlackNanos);
}

TEST_CASE("An absolute limit in the future counts down on the real-time clock") {
  const int64_t now = GetCurrentTimeNanos();
  const KernelTimeout t(FromUnixNanos(now + 5'000'000'000));
  const int64_t left = t.InNanosecondsFromNow();
  EXPECT_LE(left, 5'000'000'000);
  EXPECT_GT(left, 5'000'000'000 - kSlackNanos);
  const timespec rel = t.MakeRelativeTimespec();
  // Slightly less than 5 s remains by now, so the whole seconds are normally 4, and 5 only if the
  // clock has not advanced.
  EXPECT_GE(rel.tv_sec, 4);
  EXPECT_LE(rel.tv_sec, 5);
}

// Runs only in the copy of this binary started below, with the migration variable set; ends that
// process with kProbePassed when every check holds.
constexpr int kProbePassed = 7;
// In an ordinary run the variable is not set to "true", so this returns at once and counts as
// passed.
TEST_CASE("KernelTimeout migration probe") {
  const char* value = getenv("TESK_TASK_MIGRATION_ENABLED");
  if (value == nullptr || strcmp(value, "true") != 0) return;
  bool ok = !KernelTimeout::SupportsSteadyClock();
  const int64_t before = GetCurrentTimeNanos();
  const KernelTimeout t(Seconds(2));
  const int64_t deadline = static_cast<int64_t>(t.RawWordForTesting() >> 1);
  // The deadline is on the real-time clock, so the absolute form is the deadline itself.
  ok = ok && deadline >= before + 2'000'000'000;
  ok = ok && deadline <= GetCurrentTimeNanos() + 2'000'000'000;
  const int64_t abs = t.MakeAbsNanos();
  // The conversion reads the clock twice, once for the time left and once for the present, so the
  // two values may differ by a little.
  ok = ok && abs - deadline <= kSlackNanos && deadline - abs <= kSlackNanos;
  // Leaves at once with a status of its own, so the parent can tell a completed probe from the
  // test runner's normal exit, for instance when the filter matched nothing.
  _exit(ok ? kProbePassed : 1);
}

TEST_CASE("With task migration enabled relative limits use the real-time clock (child process)") {
  EXPECT(KernelTimeout::SupportsSteadyClock());  // not set for this test run
  // This process's environment (sanitizer settings included) plus the variable.
  std::string env_entry = "TESK_TASK_MIGRATION_ENABLED=true";
  std::vector<char*> child_env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops an inherited setting, 28 being the length of the name with its equals sign, so that
    // the entry added below is the only one.
    if (strncmp(*e, "TESK_TASK_MIGRATION_ENABLED=", 28) != 0) child_env.push_back(*e);
  }
  child_env.push_back(env_entry.data());
  child_env.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--test-case=KernelTimeout migration probe";
  std::string quiet = "--no-version";
  char* argv[] = {exe.data(), filter.data(), quiet.data(), nullptr};
  pid_t pid;
  // Setting the variable in this process would come too late, since the expectation above has
  // already fixed the cached clock choice. The strings behind argv and child_env stay alive in
  // this scope during the call.
  REQUIRE_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, child_env.data()), 0);
  int status = 0;
  REQUIRE_EQ(waitpid(pid, &status, 0), pid);
  // A probe killed by a signal has no exit status, so this is checked before the status is
  // compared.
  EXPECT(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kProbePassed);
}

}  // namespace
}  // namespace synchronization_internal
}  // namespace core
