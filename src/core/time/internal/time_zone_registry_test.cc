#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/time/internal/time_zone.h"
#include "core/time/internal/time_zone_libc.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace time_internal {
namespace tzdb {
namespace {

using detail::civil_second;

constexpr const char* kZoneDir = "/usr/share/zoneinfo";

// Runs `body` in a forked child, which changes the environment and the registry freely; the
// child reports failures on standard error and through its exit status.
void ExpectChildPasses(const std::function<bool()>& body) {
  const testing::ChildResult result = testing::RunInChild([&] { _exit(body() ? 0 : 1); });
  CAPTURE(result.output);
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
}

// Prints a failed expectation of a child and returns false.
bool ChildCheck(bool ok, const char* what) {
  if (!ok) fprintf(stderr, "failed: %s\n", what);
  return ok;
}
#define CHILD_EXPECT(cond) ok &= ChildCheck((cond), #cond)

std::string MakeTempDir() {
  char tmpl[] = "/tmp/zone_test_XXXXXX";
  REQUIRE(mkdtemp(tmpl) != nullptr);
  return tmpl;
}

TEST_CASE("The local zone follows TZ and LOCALTIME (child process)") {
  ExpectChildPasses([] {
    bool ok = true;
    unsetenv("TZ");
    unsetenv("LOCALTIME");
    CHILD_EXPECT(local_time_zone().name() == "/etc/localtime");

    setenv("TZ", ":Europe/Paris", 1);
    time_zone paris = local_time_zone();
    CHILD_EXPECT(paris.name() == "Europe/Paris");
    CHILD_EXPECT(paris.lookup(1'720'000'000).offset == 7'200);  // July 2024: CEST

    setenv("TZ", "Asia/Tokyo", 1);
    CHILD_EXPECT(local_time_zone().lookup(0).offset == 32'400);

    const std::string dir = MakeTempDir();
    const std::string copy = dir + "/z";
    std::filesystem::copy_file(std::string(kZoneDir) + "/Asia/Kolkata", copy);
    setenv("TZ", ":localtime", 1);
    setenv("LOCALTIME", copy.c_str(), 1);
    time_zone local = local_time_zone();
    CHILD_EXPECT(local.name() == copy);
    CHILD_EXPECT(local.lookup(0).offset == 19'800);

    // The process's own settings may use any path; the zone directory itself is not a zone.
    setenv("TZ", ":Europe/../Asia/Tokyo", 1);
    CHILD_EXPECT(local_time_zone().lookup(0).offset == 32'400);
    setenv("TZ", "", 1);
    CHILD_EXPECT(local_time_zone() == time_zone::Impl::UTC());
    std::filesystem::remove_all(dir);
    return ok;
  });
}

TEST_CASE("LoadTimeZone loads each name once and remembers failures as UTC (child process)") {
  ExpectChildPasses([] {
    bool ok = true;
    const std::string dir = MakeTempDir();
    setenv("TZDIR", dir.c_str(), 1);
    time_zone tz;
    CHILD_EXPECT(!time_zone::Impl::LoadTimeZone("Later/Zone", &tz));
    CHILD_EXPECT(tz == time_zone::Impl::UTC());
    // Once failed, the name is not read again even when the file appears.
    std::filesystem::create_directory(dir + "/Later");
    std::filesystem::copy_file(std::string(kZoneDir) + "/Asia/Tokyo", dir + "/Later/Zone");
    CHILD_EXPECT(!time_zone::Impl::LoadTimeZone("Later/Zone", &tz));
    CHILD_EXPECT(tz == time_zone::Impl::UTC());

    std::filesystem::copy_file(std::string(kZoneDir) + "/Asia/Tokyo", dir + "/Tokyo");
    time_zone first;
    time_zone second;
    CHILD_EXPECT(time_zone::Impl::LoadTimeZone("Tokyo", &first));
    std::filesystem::remove(dir + "/Tokyo");
    CHILD_EXPECT(time_zone::Impl::LoadTimeZone("Tokyo", &second));
    CHILD_EXPECT(first == second);
    CHILD_EXPECT(second.lookup(0).offset == 32'400);

    // Zero offsets and "libc:" names read no zone data (the zone directory is empty here).
    for (const char* name : {"UTC", "UTC0", "Fixed/UTC+00:00:00"}) {
      time_zone utc = first;
      CHILD_EXPECT(time_zone::Impl::LoadTimeZone(name, &utc));
      CHILD_EXPECT(utc == time_zone::Impl::UTC());
    }
    time_zone fixed;
    CHILD_EXPECT(time_zone::Impl::LoadTimeZone("Fixed/UTC-08:00:00", &fixed));
    CHILD_EXPECT(fixed.lookup(0).offset == -28'800);
    CHILD_EXPECT(std::string(fixed.lookup(0).abbr) == "-08");
    time_zone libc;
    CHILD_EXPECT(time_zone::Impl::LoadTimeZone("libc:localtime", &libc));
    CHILD_EXPECT(libc != time_zone::Impl::UTC());
    std::filesystem::remove_all(dir);
    return ok;
  });
}

TEST_CASE("Zone names from callers may not walk the file system") {
  const char* const refused[] = {
      "../zoneinfo/Asia/Tokyo", "Asia/../Asia/Tokyo", "./Asia/Tokyo", "Asia//Tokyo",
      "Asia/Tokyo/",            "file:../Asia/Tokyo", "/usr/share/zoneinfo/../zoneinfo/UTC",
      "",
  };
  for (const char* name : refused) {
    CAPTURE(std::string(name));
    time_zone tz;
    EXPECT_FALSE(time_zone::Impl::LoadTimeZone(name, &tz));
    EXPECT(tz == time_zone::Impl::UTC());
  }
  // Directories are not zone files.
  time_zone tz;
  EXPECT_FALSE(time_zone::Impl::LoadTimeZone("America", &tz));
  for (const char* name :
       {"Asia/Tokyo", "file:Asia/Tokyo", "/usr/share/zoneinfo/Asia/Tokyo", "file:/usr/share/zoneinfo/Asia/Tokyo"}) {
    CAPTURE(std::string(name));
    EXPECT(time_zone::Impl::LoadTimeZone(name, &tz));
    EXPECT_EQ(tz.lookup(0).offset, 32'400);
  }
}

TEST_CASE("Concurrent loads of one name agree on one zone") {
  std::vector<time_zone> zones(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < zones.size(); ++i) {
    threads.emplace_back([&zones, i] {
      time_internal::tzdb::time_zone::Impl::LoadTimeZone("Australia/Lord_Howe", &zones[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const time_zone& z : zones) {
    EXPECT(z == zones[0]);
    EXPECT(z != time_zone::Impl::UTC());
  }
}

// Every hour from 1900 to 2100 in each zone breaks down exactly as the C library's localtime_r
// says under TZ set to that zone. Each child runs one thread, which leaves ThreadSanitizer nothing
// to find: its build (where this is the file's one long case) skips it. Under AddressSanitizer the
// sweep takes every seventh hour, for a fifth of the cost: its checks are on the lookup's reads of
// the zone's tables, and the periods between two transitions of these zones last weeks, so every
// one of them is still looked up in many times. The release build compares every hour.
#if !defined(__SANITIZE_THREAD__)
TEST_CASE("Breaking down times agrees with localtime_r in twenty zones (child processes)") {
  const char* const zones[] = {
      "America/New_York", "America/Los_Angeles", "America/Sao_Paulo", "America/St_Johns",
      "America/Santiago", "America/Nuuk",        "Europe/London",     "Europe/Dublin",
      "Europe/Paris",     "Europe/Moscow",       "Africa/Casablanca", "Asia/Tokyo",
      "Asia/Kolkata",     "Asia/Kathmandu",      "Asia/Tehran",       "Australia/Sydney",
      "Australia/Lord_Howe", "Pacific/Auckland", "Pacific/Chatham",   "Pacific/Apia",
      "Antarctica/Troll", "Etc/GMT+5",
  };
  constexpr int64_t kStart = -2'208'988'800;  // 1900-01-01 00:00:00 UTC
  constexpr int64_t kEnd = 4'133'980'800;     // 2101-01-01 00:00:00 UTC
#if defined(__SANITIZE_ADDRESS__)
  constexpr int64_t kStep = 7 * 3'600;
#else
  constexpr int64_t kStep = 3'600;
#endif
  for (const char* name : zones) {
    CAPTURE(std::string(name));
    ExpectChildPasses([name] {
      setenv("TZ", name, 1);
      tzset();
      time_zone tz;
      if (!time_zone::Impl::LoadTimeZone(name, &tz)) {
        fprintf(stderr, "cannot load %s\n", name);
        return false;
      }
      auto agrees = [&](int64_t t) {
        const time_t tt = t;
        struct tm want;
        localtime_r(&tt, &want);
        const absolute_result got = tz.lookup(t);
        const civil_second want_cs(want.tm_year + int64_t{1900}, want.tm_mon + 1, want.tm_mday,
                                   want.tm_hour, want.tm_min, want.tm_sec);
        if (got.cs != want_cs || got.offset != want.tm_gmtoff ||
            got.is_dst != (want.tm_isdst > 0) || strcmp(got.abbr, want.tm_zone) != 0) {
          fprintf(stderr, "%s at %lld: got offset %d dst %d %s, want %ld %d %s\n", name,
                  static_cast<long long>(t), got.offset, got.is_dst, got.abbr, want.tm_gmtoff,
                  want.tm_isdst, want.tm_zone);
          return false;
        }
        return true;
      };
      for (int64_t t = kStart; t < kEnd; t += kStep) {
        if (!agrees(t)) return false;
      }
      // Scattered times: each lookup starts far from the previous one, so the search runs.
      uint64_t x = 88172645463325252ULL;
      for (int i = 0; i < 100'000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        if (!agrees(kStart + static_cast<int64_t>(x % static_cast<uint64_t>(kEnd - kStart)))) {
          return false;
        }
      }
      return true;
    });
  }
}
#endif  // !defined(__SANITIZE_THREAD__)

TEST_CASE("The C library zone follows localtime_r and finds changes by bisection (child process)") {
  ExpectChildPasses([] {
    bool ok = true;
    setenv("TZ", "America/New_York", 1);
    tzset();
    const TimeZoneLibC local("localtime");
    CHILD_EXPECT(local.Description() == "localtime");
    const absolute_result summer = local.BreakTime(1'720'000'000);
    CHILD_EXPECT(summer.offset == -14'400);
    CHILD_EXPECT(summer.is_dst);
    CHILD_EXPECT(std::string(summer.abbr) == "EDT");

    const int64_t spring = 1'710'054'000;  // 2024-03-10 07:00 UTC
    civil_result r = local.MakeTime(civil_second(2024, 3, 10, 2, 30, 0));
    CHILD_EXPECT(r.kind == civil_result::SKIPPED);
    CHILD_EXPECT(r.trans == spring);
    CHILD_EXPECT(r.pre == spring + 1'800);
    CHILD_EXPECT(r.post == spring - 1'800);
    const int64_t fall = 1'730'613'600;  // 2024-11-03 06:00 UTC
    r = local.MakeTime(civil_second(2024, 11, 3, 1, 30, 0));
    CHILD_EXPECT(r.kind == civil_result::REPEATED);
    CHILD_EXPECT(r.trans == fall);
    CHILD_EXPECT(r.pre == fall - 1'800);
    CHILD_EXPECT(r.post == fall + 1'800);
    // Times with a single meaning, in and out of daylight time.
    r = local.MakeTime(civil_second(1969, 12, 31, 19, 0, 0) - 1);
    CHILD_EXPECT(r.kind == civil_result::UNIQUE && r.pre == -1);
    r = local.MakeTime(civil_second(2024, 7, 1, 12, 0, 0));
    CHILD_EXPECT(r.kind == civil_result::UNIQUE && r.pre == 1'719'849'600);
    r = local.MakeTime(civil_second(2024, 1, 1, 12, 0, 0));
    CHILD_EXPECT(r.kind == civil_result::UNIQUE && r.pre == 1'704'128'400);
    civil_transition trans;
    CHILD_EXPECT(!local.NextTransition(0, &trans));

    const TimeZoneLibC utc("UTC");
    CHILD_EXPECT(utc.Description() == "UTC");
    CHILD_EXPECT(std::string(utc.BreakTime(0).abbr) == "UTC");
    CHILD_EXPECT(utc.BreakTime(0).offset == 0);
    CHILD_EXPECT(utc.MakeTime(civil_second(2024, 1, 1)).pre == 1'704'067'200);
    CHILD_EXPECT(utc.MakeTime(civil_second::max()).pre == std::numeric_limits<int64_t>::max());
    CHILD_EXPECT(utc.MakeTime(civil_second::min()).pre == std::numeric_limits<int64_t>::min());
    const absolute_result far = utc.BreakTime(std::numeric_limits<int64_t>::max());
    CHILD_EXPECT(far.cs == civil_second::max());
    CHILD_EXPECT(std::string(far.abbr) == "-00");
    return ok;
  });
}

}  // namespace
}  // namespace tzdb
}  // namespace time_internal
}  // namespace core
