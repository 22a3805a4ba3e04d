/*
 * Compares MapsReader with a plain read of the same file, and ParseMapsLine with hand-written
 * lines. The map changes whenever the process maps memory, so the plain read and the four reads
 * through different buffer sizes all store into static arrays first; strings and vectors are built
 * only afterwards. ReadLines keeps each line's text and a LineRecord saying where it lies, which
 * the test then walks in step with the lines split from the plain read.
 */
#include "core/debugging/internal/maps_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test.h"

namespace core {
namespace debugging_internal {
namespace {

// The reads below allocate nothing, so the map cannot change between them.
constexpr size_t kMaxMapsBytes = 1 << 20;
// ReadLines reports failure when a line would not fit, so a larger map fails the test and overruns
// nothing.
constexpr size_t kMaxLines = 8192;
constexpr size_t kBufferSizes[] = {24, 64, 100, kMapsLineBufferBytes};
constexpr size_t kReads = sizeof(kBufferSizes) / sizeof(kBufferSizes[0]);

// Line texts are stored back to back without separators, so offset and length are needed to find
// one again.
struct LineRecord {
  size_t offset;  // into the read's text
  size_t length;
  bool cut;
};

// Static, since five texts of 1 MiB each are too much for a usual stack and heap memory could
// change the map being read.
char whole_file[kMaxMapsBytes];
char reader_buffer[kMapsLineBufferBytes];
char read_text[kReads][kMaxMapsBytes];
LineRecord read_lines[kReads][kMaxLines];
size_t read_line_count[kReads];

size_t ReadWholeFile() {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  REQUIRE(fd >= 0);
  size_t size = 0;
  // One read may return only part of the file, so reading goes on until nothing more comes.
  for (ssize_t n; (n = read(fd, whole_file + size, kMaxMapsBytes - size)) > 0;) {
    size += static_cast<size_t>(n);
  }
  close(fd);
  return size;
}

// Reads through a buffer of `buf_size` bytes into read number `r`; false on failure.
bool ReadLines(size_t r, size_t buf_size) {
  // May use just the front of the shared buffer: buf_size sets how long a line can get.
  MapsReader reader(reader_buffer, buf_size);
  if (!reader.ok()) return false;
  const char* line;
  size_t length;
  bool cut;
  size_t used = 0;
  size_t count = 0;
  while (reader.NextLine(&line, &length, &cut)) {
    // Also checks the promised NUL, and tests the room before the copy.
    if (line[length] != '\0' || count == kMaxLines || used + length > kMaxMapsBytes) return false;
    memcpy(read_text[r] + used, line, length);
    read_lines[r][count++] = {used, length, cut};
    used += length;
  }
  read_line_count[r] = count;
  // NextLine returns false at the end and on an error alike; only failed() tells them apart.
  return !reader.failed();
}

TEST_CASE("MapsReader hands out every line; long ones cut, the lines after them intact") {
  const size_t file_size = ReadWholeFile();
  bool read_ok[kReads];
  // Results are only noted here, because the checks may allocate and must wait until the last read
  // is done.
  for (size_t r = 0; r < kReads; ++r) read_ok[r] = ReadLines(r, kBufferSizes[r]);

  std::vector<std::string> expected;
  // For "ab\ncd\n" the first newline is at 2, giving "ab", and the next line begins at 3.
  for (size_t begin = 0; begin < file_size;) {
    const size_t newline = std::string_view(whole_file, file_size).find('\n', begin);
    REQUIRE(newline != std::string_view::npos);
    expected.emplace_back(whole_file + begin, newline - begin);
    begin = newline + 1;
  }
  for (size_t r = 0; r < kReads; ++r) {
    const size_t buf_size = kBufferSizes[r];
    CAPTURE(buf_size);
    REQUIRE(read_ok[r]);
    REQUIRE_EQ(read_line_count[r], expected.size());
    size_t cut_lines = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      CAPTURE(expected[i]);
      const LineRecord& got = read_lines[r][i];
      const bool too_long = expected[i].size() > buf_size - 1;
      EXPECT_EQ(got.cut, too_long);
      EXPECT_EQ(std::string(read_text[r] + got.offset, got.length),
                too_long ? expected[i].substr(0, buf_size - 1) : expected[i]);
      cut_lines += got.cut;
    }
    // Shows that the small buffers did exercise cutting. An address range with two 12-digit
    // numbers takes 25 characters, more than the 23 usable ones of the smallest.
    if (buf_size < 100) EXPECT_GT(cut_lines, 0u);
  }
}

TEST_CASE("ParseMapsLine reads the fields of a line") {
  struct Case {
    const char* line;
    bool ok;
    uintptr_t start, end;
    const char* perms;  // readable, writable, executable as "rwx" letters or '-'
    uint64_t offset;
    const char* name;
  };
  // The refused lines have a space in place of the dash, end after the addresses, end after the
  // permissions, or lack the start address.
  const Case cases[] = {
      {"55d0c0a00000-55d0c0a2b000 r-xp 00004000 08:01 2142121    /usr/bin/cat", true,
       0x55d0c0a00000, 0x55d0c0a2b000, "r-x", 0x4000, "/usr/bin/cat"},
      {"7ffd4a1e0000-7ffd4a201000 rw-p 00000000 00:00 0                          [stack]", true,
       0x7ffd4a1e0000, 0x7ffd4a201000, "rw-", 0, "[stack]"},
      {"7f0000000000-7f0000001000 ---p 00000000 00:00 0", true, 0x7f0000000000,
       0x7f0000001000, "---", 0, ""},
      {"1000-2000 r-xp 00000000 08:01 12 /a dir/with spaces (deleted)", true, 0x1000, 0x2000,
       "r-x", 0, "/a dir/with spaces (deleted)"},
      {"1000 2000 r-xp 00000000 08:01 12 /x", false, 0, 0, "", 0, ""},
      {"1000-2000", false, 0, 0, "", 0, ""},
      {"1000-2000 r-xp", false, 0, 0, "", 0, ""},
      {"-2000 r-xp 0 08:01 1 /x", false, 0, 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.line);
    MapsEntry entry;
    // A named copy that outlives the parse, since entry.name points into it.
    const std::string line = c.line;
    REQUIRE_EQ(ParseMapsLine(line.data(), line.size(), &entry), c.ok);
    // A refused line leaves the entry without dependable values, so there is nothing more to
    // compare.
    if (!c.ok) continue;
    EXPECT_EQ(entry.start, c.start);
    EXPECT_EQ(entry.end, c.end);
    const std::string perms = {entry.readable ? 'r' : '-', entry.writable ? 'w' : '-',
                               entry.executable ? 'x' : '-'};
    EXPECT_EQ(perms, c.perms);
    EXPECT_EQ(entry.offset, c.offset);
    EXPECT_EQ(std::string(entry.name, entry.name_length), c.name);
  }
}

}  // namespace
}  // namespace debugging_internal
}  // namespace core
