/*
 * Checks how zone names resolve to files, how reads and skips respect a length limit, and that the
 * default factory defers to its fallback. The file cases build a throwaway directory of known
 * content and point TZDIR at it or name its files absolutely. TZDIR is shared by the whole
 * process, so these cases must not run on parallel threads. One case also needs the host's own
 * zone directory to hold UTC.
 */
#include "core/time/internal/zone_info_source.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testing/test.h"

namespace core {
namespace time_internal {
namespace tzdb {
namespace {

std::string ReadAll(ZoneInfoSource* source) {
  std::string out;
  // Smaller than the test contents, so one file takes several reads: "paris-bytes" arrives as 7
  // bytes, then 4, then the 0 that ends the loop.
  char buf[7];
  for (size_t n; (n = source->Read(buf, sizeof(buf))) != 0;) out.append(buf, n);
  return out;
}

// A zone directory of our own with files of known content.
class TempZoneDir {
 public:
  TempZoneDir() {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/zone_source_test_XXXXXX";
    REQUIRE(mkdtemp(tmpl) != nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/Europe");
    std::ofstream(dir_ + "/Europe/Paris") << "paris-bytes";
    std::ofstream(dir_ + "/plain") << "0123456789";
  }
  ~TempZoneDir() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// The environment is the process's: set and restore TZDIR around each use.
class ScopedTzdir {
 public:
  explicit ScopedTzdir(const char* value) {
    // The value is copied because changing the environment may invalidate getenv's pointer. had_
    // tells a variable that was set but empty from one that was unset, so each is restored as it
    // was.
    if (const char* old = getenv("TZDIR")) old_ = old, had_ = true;
    if (value != nullptr) {
      setenv("TZDIR", value, 1);
    } else {
      unsetenv("TZDIR");
    }
  }
  ~ScopedTzdir() {
    if (had_) {
      setenv("TZDIR", old_.c_str(), 1);
    } else {
      unsetenv("TZDIR");
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST_CASE("The file source resolves names under TZDIR or the default zone directory") {
  TempZoneDir zones;
  {
    ScopedTzdir tzdir(zones.path().c_str());
    auto source = FileZoneInfoSource::Open("Europe/Paris");
    REQUIRE(source != nullptr);
    EXPECT_EQ(ReadAll(source.get()), "paris-bytes");
    source = FileZoneInfoSource::Open("file:Europe/Paris");
    REQUIRE(source != nullptr);
    EXPECT_EQ(ReadAll(source.get()), "paris-bytes");
    EXPECT(FileZoneInfoSource::Open("Asia/Tokyo") == nullptr);
    EXPECT(OpenZoneInfoSource("Asia/Tokyo") == nullptr);
    // Directories are not zone files.
    EXPECT(FileZoneInfoSource::Open("Europe") == nullptr);
    // An empty name resolves to the zone directory itself, which is refused like any directory.
    EXPECT(FileZoneInfoSource::Open("") == nullptr);
  }
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    ScopedTzdir tzdir(value);
    auto source = FileZoneInfoSource::Open("UTC");
    REQUIRE(source != nullptr);
    EXPECT_EQ(ReadAll(source.get()).substr(0, 4), "TZif");
  }
  // With TZDIR pointing nowhere, success shows that an absolute name bypasses it.
  ScopedTzdir tzdir("/nonexistent");
  auto source = OpenZoneInfoSource("file:" + zones.path() + "/plain");
  REQUIRE(source != nullptr);
  EXPECT_EQ(ReadAll(source.get()), "0123456789");
  EXPECT_EQ(source->Version(), "");
  // The prefix-directory source takes an absolute name as it is, with no version.
  source = PrefixDirZoneInfoSource::Open(zones.path() + "/plain");
  REQUIRE(source != nullptr);
  EXPECT_EQ(ReadAll(source.get()), "0123456789");
  EXPECT_EQ(source->Version(), "");
  EXPECT(PrefixDirZoneInfoSource::Open(zones.path() + "/missing") == nullptr);
}

TEST_CASE("File source reads and skips within its length limit") {
  TempZoneDir zones;
  // A source over "0123456789" limited to its first 6 bytes, as an archive entry is.
  struct Limited : FileZoneInfoSource {
    Limited(FILE* fp, size_t len) : FileZoneInfoSource(fp, len) {}
  };
  FILE* fp = fopen((zones.path() + "/plain").c_str(), "rb");
  REQUIRE(fp != nullptr);
  // The source now owns fp and closes it, so the test must not.
  Limited limited(fp, 6);
  char buf[16];
  EXPECT_EQ(limited.Skip(2), 0);
  // Six bytes less the two skipped leave four, although the buffer has room for 16.
  EXPECT_EQ(limited.Read(buf, sizeof(buf)), 4u);
  EXPECT_EQ(std::string(buf, 4), "2345");
  EXPECT_EQ(limited.Read(buf, sizeof(buf)), 0u);
  // Nothing is left, so the skip shrinks to zero bytes and reports success.
  EXPECT_EQ(limited.Skip(100), 0);

  auto unlimited = FileZoneInfoSource::Open("file:" + zones.path() + "/plain");
  REQUIRE(unlimited != nullptr);
  EXPECT_EQ(unlimited->Skip(8), 0);
  EXPECT_EQ(unlimited->Read(buf, sizeof(buf)), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
}

TEST_CASE("The default factory hands every name to the fallback") {
  std::string asked;
  // Holds only while no other definition replaces the weak factory in the test binary.
  auto source = tzdb_extension::zone_info_source_factory(
      "Some/Zone", [&](const std::string& name) -> std::unique_ptr<ZoneInfoSource> {
        asked = name;
        return nullptr;
      });
  EXPECT(source == nullptr);
  EXPECT_EQ(asked, "Some/Zone");
}

}  // namespace
}  // namespace tzdb
}  // namespace time_internal
}  // namespace core
