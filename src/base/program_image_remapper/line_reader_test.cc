/*
 * Sends short texts through a pipe to the line reader and the huge-page size parser, so that both
 * read from a real descriptor, and checks the text made from build-ID bytes. The pipe's write end
 * is closed before reading starts, so the readers meet end of input after the text instead of
 * blocking. Whoever asked for the pipe closes its read end.
 */
#include "base/program_image_remapper/internal/line_reader.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/program_image_remapper/hugepage_text.h"
#include "testing/test.h"

namespace {

namespace pi = program_image_remapper_internal;

// A pipe holding `text`, closed for writing; returns the read end.
int PipeWith(const std::string& text) {
  int fds[2];
  REQUIRE(pipe(fds) == 0);
  // Nothing reads yet, so the text must fit in the pipe's own buffer; a longer one would block
  // here for good.
  REQUIRE(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  close(fds[1]);
  return fds[0];
}

std::vector<std::string> ReadAll(const std::string& text, size_t buffer_size, int* error) {
  const int fd = PipeWith(text);
  std::vector<char> buffer(buffer_size);
  pi::LineReader reader(fd, buffer.data(), buffer.size());
  std::vector<std::string> lines;
  while (const char* line = reader.Next(error)) lines.push_back(line);
  close(fd);
  return lines;
}

TEST_CASE("LineReader returns lines with their newlines, refilling a small buffer") {
  struct Case {
    std::string what;
    std::string text;
    size_t buffer;
    std::vector<std::string> lines;
  };
  // A buffer of 5 bytes yields at most 4 characters at a time, as the terminating zero needs the
  // fifth.
  const Case cases[] = {
      {"plain", "a\nbc\n\ndef\n", 64, {"a\n", "bc\n", "\n", "def\n"}},
      {"last line without newline", "a\nlast", 64, {"a\n", "last"}},
      {"lines across refills", "alpha\nbeta\ngamma\n", 8, {"alpha\n", "beta\n", "gamma\n"}},
      {"a line longer than the buffer comes in chunks", "abcdefghij\nk\n", 5,
       {"abcd", "efgh", "ij\n", "k\n"}},
      {"empty input", "", 16, {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    // Starting at -1 shows that a normal end of input stores 0 rather than leaving the variable
    // alone.
    int error = -1;
    EXPECT_EQ(ReadAll(c.text, c.buffer, &error), c.lines);
    EXPECT_EQ(error, 0);
  }
}

TEST_CASE("LineReader reports a read error") {
  char buffer[16];
  pi::LineReader reader(-1, buffer, sizeof(buffer));
  int error = 0;
  EXPECT(reader.Next(&error) == nullptr);
  EXPECT_EQ(error, EBADF);
}

TEST_CASE("The huge-page size comes from the Hugepagesize line of meminfo") {
  struct Case {
    std::string what;
    std::string text;
    size_t expected;
  };
  // The number counts units of 1024 bytes even with no unit after it (8 gives 8192), and 0 means
  // that no usable value was found.
  const Case cases[] = {
      {"2 MiB", "MemTotal: 100 kB\nHugepagesize:       2048 kB\nHugetlb: 0 kB\n", 2097152},
      {"1 GiB, last line", "Hugepagesize: 1048576 kB", 1073741824},
      {"no such line", "MemTotal: 100 kB\nHugePages_Total: 0\n", 0},
      {"unparsable, then a good line", "Hugepagesize:   lots kB\nHugepagesize: 4 kB\n", 4096},
      {"an empty value", "Hugepagesize:\n", 0},
      {"no unit", "Hugepagesize:8\n", 8192},
      {"key must start the line", " Hugepagesize: 2048 kB\n", 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    const int fd = PipeWith(c.text);
    EXPECT_EQ(pi::ReadHugePageSize(fd), c.expected);
    close(fd);
  }
}

TEST_CASE("ParseBuildId writes lower-case hex") {
  const uint8_t bytes[] = {0x00, 0x1f, 0xa0, 0xff};
  // The x must survive: the digits are appended to what the string holds.
  std::string out = "x";
  pi::ParseBuildId(bytes, sizeof(bytes), &out);
  EXPECT_EQ(out, "x001fa0ff");
}

}  // namespace
