/*
 * Checks the order in which CustomFactory tries its sources, and how MemZoneInfoSource behaves at
 * the end of its data. FakeDisk takes the place of the on-disk loader and logs the names it is
 * asked for, so a case can check both which source won and what name reached the fallback. The
 * compiled-in tables are the real ones, so the first test pins their contents before relying on
 * them.
 */
#include "base/zone_info_source.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/internal/zoneinfo_tables.h"
#include "testing/test.h"

namespace {

using base_time_internal::CustomFactory;
using core::time_internal::tzdb::ZoneInfoSource;

// A fallback that records its names and finds only those in `on_disk`.
struct FakeDisk {
  std::vector<std::string> asked;
  std::vector<std::string> on_disk;
  core::time_internal::tzdb_extension::ZoneInfoSourceFallback Fallback() {
    // The lambda captures this, so the FakeDisk has to outlive the fallback it hands out and stay
    // at the same address.
    return [this](const std::string& name) -> std::unique_ptr<ZoneInfoSource> {
      asked.push_back(name);
      for (const std::string& n : on_disk) {
        if (n == name) {
          static const unsigned char kDiskBytes[] = "DISK";
          // Length 4 leaves out the literal's terminating NUL, so the bytes read compare equal to
          // "DISK".
          return std::make_unique<base_time_internal::MemZoneInfoSource>(kDiskBytes, 4);
        }
      }
      return nullptr;
    };
  }
};

std::string ReadAll(ZoneInfoSource& source) {
  std::string out;
  char buf[1000];
  // A count of 0 marks the end of the data: 2852 critical bytes arrive as 1000, 1000 and 852, then
  // 0 ends the loop.
  for (size_t n; (n = source.Read(buf, sizeof(buf))) > 0;) out.append(buf, n);
  return out;
}

TEST_CASE("The factory: unknown zone, disk first, critical data as the last resort") {
  const third_party_tz::ZoneInfoEntry* critical = third_party_tz::zoneinfo_critical_create();
  REQUIRE_EQ(third_party_tz::zoneinfo_critical_size(), 1u);
  EXPECT_EQ(std::string(critical->name), "America/Los_Angeles");
  EXPECT_EQ(critical->length, 2852u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(critical->data), 5), "TZif2");
  EXPECT_EQ(third_party_tz::zoneinfo_embedded_create(), nullptr);

  struct Case {
    const char* name;
    std::vector<std::string> on_disk;
    const char* want;  // "DISK", "CRIT" or "" (no source)
    std::vector<std::string> asked;
  };
  // In the prefixed Los Angeles case the plain name is on disk, yet critical data wins because the
  // fallback compares the whole prefixed name. The last case is one letter short of a real zone
  // and shows that a partial match is refused.
  const Case kCases[] = {
      {"Etc/Unknown", {"Etc/GMT"}, "DISK", {"Etc/GMT"}},
      {"Etc/Unknown", {}, "", {"Etc/GMT"}},
      {"America/Los_Angeles", {"America/Los_Angeles"}, "DISK", {"America/Los_Angeles"}},
      {"America/Los_Angeles", {}, "CRIT", {"America/Los_Angeles"}},
      {"crit:America/Los_Angeles", {"America/Los_Angeles"}, "CRIT", {"crit:America/Los_Angeles"}},
      {"crit:Europe/Paris", {}, "", {"crit:Europe/Paris"}},
      {"America/Los_Angele", {}, "", {"America/Los_Angele"}},
  };
  for (const Case& c : kCases) {
    CAPTURE(std::string(c.name));
    FakeDisk disk;
    disk.on_disk = c.on_disk;
    std::unique_ptr<ZoneInfoSource> source = CustomFactory(c.name, disk.Fallback());
    // Checked before the early continue, so cases that end with no source also prove that the
    // fallback was asked exactly once.
    EXPECT_EQ(disk.asked, c.asked);
    const std::string want = c.want;
    if (want.empty()) {
      EXPECT(source == nullptr);
      continue;
    }
    REQUIRE(source != nullptr);
    const std::string bytes = ReadAll(*source);
    if (want == "DISK") {
      EXPECT_EQ(bytes, "DISK");
    } else {
      EXPECT_EQ(bytes.size(), 2852u);
      EXPECT_EQ(memcmp(bytes.data(), critical->data, bytes.size()), 0);
      EXPECT_EQ(source->Version(), "");
    }
  }
}

TEST_CASE("A memory source reads and skips within its bytes") {
  const unsigned char kBytes[] = {1, 2, 3, 4, 5, 6};
  base_time_internal::MemZoneInfoSource source(kBytes, sizeof(kBytes));
  unsigned char buf[8] = {};
  EXPECT_EQ(source.Read(buf, 2), 2u);
  EXPECT_EQ(buf[1], 2);
  EXPECT_EQ(source.Skip(1), 0);
  // Two bytes were read and one skipped, so three of the six are left: the request for 8 is cut to
  // 3 and yields 4, 5, 6.
  EXPECT_EQ(source.Read(buf, 8), 3u);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[2], 6);
  EXPECT_EQ(source.Read(buf, 8), 0u);

  base_time_internal::MemZoneInfoSource skipper(kBytes, sizeof(kBytes));
  EXPECT_EQ(skipper.Skip(100), 0);  // stops at the end
  EXPECT_EQ(skipper.Read(buf, 8), 0u);
}

}  // namespace
