/*
 * Checks the conversion from statm text to byte counts by writing small files into a temporary
 * directory and reading them back through ReadMemoryStats. Accepted texts must give each page
 * count times the system page size, and refused ones only a false result. A second case reads the
 * live process through GetMemoryStats and can test only relations that hold for a running program.
 */
#include "pcmalloc/internal/memory_stats.h"

#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::MemoryStats;
using pcmalloc::pcmalloc_internal::ReadMemoryStats;

TEST_CASE("statm's seven page counts become byte counts; anything else is refused") {
  testing::TempDir dir;
  const int64_t page = sysconf(_SC_PAGESIZE);
  struct Case {
    std::string text;
    bool ok;
  };
  // In "60 " the seventh field is empty, and a double space gives an empty second field. The 1024
  // spaces fill the reader's buffer, which it refuses before parsing.
  const Case cases[] = {
      {"10 20 30 40 50 60 70\n", true},
      {"10 20 30 40 50 60 70 80 and more\n", true},
      {"10 20 30 40 50 60\n", false},
      {"10 20 30 40 50 60 ", false},
      {"10 20 30 40 x 60 70\n", false},
      {"10  20 30 40 50 60 70\n", false},
      {"", false},
      {std::string(1024, ' '), false},
      // Page counts whose byte counts do not fit in 64 bits.
      {"10 20 30 40 50 9223372036854775807 70\n", false},
      {"-9223372036854775807 20 30 40 50 60 70\n", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    dir.Write("statm", c.text);
    MemoryStats stats = {-1, -1, -1, -1, -1};
    EXPECT_EQ(ReadMemoryStats((dir.path() + "/statm").c_str(), &stats), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(stats.vss, 10 * page);
    EXPECT_EQ(stats.rss, 20 * page);
    EXPECT_EQ(stats.shared, 30 * page);
    EXPECT_EQ(stats.code, 40 * page);
    // Data is the sixth number, 60; the fifth, 50, must parse but is not reported.
    EXPECT_EQ(stats.data, 60 * page);
  }
  MemoryStats stats;
  EXPECT_FALSE(ReadMemoryStats((dir.path() + "/absent").c_str(), &stats));
}

TEST_CASE("The process's own totals are read from /proc") {
  MemoryStats stats = {};
  REQUIRE(pcmalloc::pcmalloc_internal::GetMemoryStats(&stats));
  EXPECT_GT(stats.rss, 0);
  EXPECT_GE(stats.vss, stats.rss);
  EXPECT_GT(stats.code, 0);
}

}  // namespace
