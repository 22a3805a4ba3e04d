#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_data.h"
#include "base/hostname.h"
#include "base/migration.h"
#include "base/walltime.h"
#include "core/time/time.h"
#include "core/time/time_zone.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/refused_calls.h"
#include "testing/test.h"

namespace {

TEST_CASE("Host names lose only the production domain suffix") {
  using base_internal_hostname::ShortenHostname;
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"web12" + std::string(base_internal_hostname::kProductionDomainSuffix), "web12"},
      {"web12.example.org", "web12.example.org"},
      {"web12", "web12"},
      {"web12.eu" + std::string(base_internal_hostname::kProductionDomainSuffix),
       "web12.eu" + std::string(base_internal_hostname::kProductionDomainSuffix)},
  };
  EXPECT_EQ(base_internal_hostname::kProductionDomainSuffix.size(), 16u);
  for (const Case& c : kCases) EXPECT_EQ(ShortenHostname(c.in), c.want);

  char name[256] = {};
  REQUIRE_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(std::string(Hostname()), ShortenHostname(name));
  EXPECT_EQ(Hostname(), Hostname());  // computed once
}

TEST_CASE("A host name the kernel refuses is unknown, said once, and the program runs on "
          "(fresh process)") {
  // gethostname asks uname, which a system-call filter may refuse: the first use of the name
  // ended the process with "gethostname() failed with error 1".
  if (!testing::RunsInFreshProcess("A host name the kernel refuses is unknown, said once, and the "
                                   "program runs on (fresh process)")) {
    return;
  }
  for (const int err : {EPERM, ENOSYS}) {
    CAPTURE(err);
    const testing::ChildResult r = testing::RunInChild([err] {
      if (!testing::RefuseSystemCalls({SYS_uname}, err)) _exit(3);
      fprintf(stderr, "name=%s;\n", Hostname());
      fprintf(stderr, "name=%s;\n", Hostname());
    });
    CAPTURE(r.output);
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(testing::CountOccurrences(r.output, "name=(unknown);\n"), 2u);
    EXPECT_EQ(testing::CountOccurrences(r.output, std::string("gethostname() failed: ") +
                                                      strerror(err) + " [" +
                                                      std::to_string(err) + "]; "),
              1u);
  }
}

TEST_CASE("Wall time as a double converts both ways") {
  struct Case {
    double seconds;
    core::Time want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case kCases[] = {
      {1.5, core::FromUnixMillis(1500)},
      {-0.25, core::FromUnixMillis(-250)},
      {0, core::UnixEpoch()},
      {1e-9, core::FromUnixNanos(1)},
      {-1e-9, core::FromUnixNanos(-1)},
      {1.0 - 1e-17, core::FromUnixSeconds(1)},  // rounds up into the next second
      {nan, core::InfiniteFuture()},
      {-nan, core::InfinitePast()},
      {9223372036854775808.0, core::InfiniteFuture()},
      {-9223372036854775808.0, core::InfinitePast()},
      {1e300, core::InfiniteFuture()},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.seconds);
    EXPECT(base::FromWallTime(c.seconds) == c.want);
  }
  EXPECT_EQ(base::ToWallTime(core::InfiniteFuture()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(base::ToWallTime(core::InfinitePast()), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(base::ToWallTime(core::FromUnixMillis(-250)), -0.25);
  EXPECT_EQ(base::ToWallTime(core::FromUnixMillis(1500)), 1.5);
  // One tick is a quarter nanosecond; half a tick rounds away from zero.
  EXPECT_EQ(base::ToWallTime(base::FromWallTime(2.5e-10)), 2.5e-10);
  EXPECT_EQ(base::ToWallTime(base::FromWallTime(1.25e-10)), 2.5e-10);
  EXPECT(base::FromWallTime(-1.25e-10) == base::FromWallTime(-2.5e-10));
  EXPECT_LT(std::fabs(base::ToWallTime(base::FromWallTime(-1.25e-10)) + 2.5e-10), 1e-15);
  EXPECT_EQ(base::ToWallTime(base::FromWallTime(1.0e-10)), 0.0);
}

TEST_CASE("The migration switch needs exactly \"true\"") {
  struct Case {
    const char* value;  // null: unset
    bool want;
  };
  const Case kCases[] = {{nullptr, false}, {"true", true}, {"TRUE", false}, {"1", false},
                         {"true ", false}};
  for (const Case& c : kCases) {
    CAPTURE(std::string(c.value == nullptr ? "(unset)" : c.value));
    if (c.value == nullptr) {
      unsetenv("TESK_TASK_MIGRATION_ENABLED");
    } else {
      setenv("TESK_TASK_MIGRATION_ENABLED", c.value, 1);
    }
    EXPECT_EQ(tesk::ParseMigrationEnabledEnvVar(), c.want);
  }
  unsetenv("TESK_TASK_MIGRATION_ENABLED");
  // Read once: later changes of the environment do not move it.
  EXPECT_FALSE(tesk::IsTeskTaskMigrationEnabled());
}

// Runs a git command in `dir`; its output without the line break, or nothing when it fails.
std::optional<std::string> Git(const std::string& dir, const std::string& args) {
  FILE* out = popen(("git -C '" + dir + "' " + args + " 2>/dev/null").c_str(), "r");
  if (out == nullptr) return std::nullopt;
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, out) != nullptr) text += buf;
  if (pclose(out) != 0) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_CASE("The build stamps name this program and the checkout's revision and time") {
  EXPECT_EQ(BuildData::TargetName(), "base_test");
  EXPECT_EQ(BuildData::BuildTarget(), "//src/base:base_test");
  EXPECT(BuildData::BuildLabel().empty());
  EXPECT(BuildData::ClientInfo().empty());
  const int64_t revision = BuildData::BaselineChangelistAsInt();
  const int64_t seconds = BuildData::TimestampAsInt();
  if (revision == -1) {  // built outside a git checkout: unstamped
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(BuildData::Timestamp(), "unknown");
  } else {
    EXPECT_GT(revision, 0);
    EXPECT_GT(seconds, 0);
    EXPECT_EQ(BuildData::Timestamp(),
              core::FormatTime("%Y/%m/%d %H:%M:%S UTC", core::FromUnixSeconds(seconds),
                               core::TimeZone()));
  }
  // What the build knows is stamped: who built where, with what, from which checkout, for which
  // platform (the form deploy archives name it in).
  for (std::string_view stamp : {BuildData::BuildInfo(), BuildData::BuildTool(),
                                 BuildData::BuildDir(), BuildData::BuildDepotPath(),
                                 BuildData::VPlatform()}) {
    CAPTURE(stamp);
    EXPECT_FALSE(stamp.empty());
    EXPECT_NE(stamp, "unknown");
  }
  const std::string build_info(BuildData::BuildInfo());
  EXPECT_NE(build_info.find('@'), std::string::npos);
  const std::string at_dir = ":" + std::string(BuildData::BuildDir());
  REQUIRE_GT(build_info.size(), at_dir.size());
  EXPECT_EQ(build_info.substr(build_info.size() - at_dir.size()), at_dir);
  EXPECT_EQ(BuildData::BuildTool().substr(0, 6), "CMake ");
  // Compiler, major version and processor family ("gcc-12-k8" on x86-64).
  const std::string platform(BuildData::VPlatform());
  REQUIRE_GT(platform.size(), 3u);
  EXPECT_EQ(platform.substr(platform.size() - 3), "-k8");
  // Under CTest the checkout is named: the stamps are the revision and commit time of what its
  // HEAD was when this program was linked. The checkout may have moved on since (a commit during
  // a test run): HEAD's log says where it stood then.
  const char* source_dir = getenv("VORNEL_SOURCE_DIR");
  if (source_dir == nullptr) return;
  EXPECT_EQ(BuildData::BuildDepotPath(), source_dir);
  struct stat program;
  REQUIRE_EQ(stat("/proc/self/exe", &program), 0);
  std::string built = "HEAD@{@" + std::to_string(program.st_mtim.tv_sec) + " +0000}";
  if (!Git(source_dir, "rev-parse --verify -q '" + built + "'").has_value()) built = "HEAD";
  CAPTURE(built);
  const std::optional<std::string> count = Git(source_dir, "rev-list --count '" + built + "'");
  const std::optional<std::string> time = Git(source_dir, "log -1 --format=%ct '" + built + "'");
  if (!count.has_value() || !time.has_value()) return;  // no git to ask
  EXPECT_EQ(std::to_string(revision), *count);
  if (getenv("SOURCE_DATE_EPOCH") == nullptr) EXPECT_EQ(std::to_string(seconds), *time);
}

}  // namespace
