// Fuzz target: LineReader against the lines of the text split by the header's rules.
//
// Input: one byte for the buffer size (2 to 65 bytes, or 4096 when the byte is 255), one byte for
// how the text arrives (bit 0: through a pipe that a thread fills in pieces of 1 + (byte >> 1)
// bytes, so that reads come back short; otherwise a memory file read whole), then the text. The
// reader must return the text's lines, each with its newline, a last line without one as it is,
// and a line longer than size - 1 bytes in pieces of that length; each NUL-terminated in the
// caller's buffer; then null with no error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/program_image_remapper/internal/line_reader.h"
#include "core/log/check.h"
#include "core/strings/escaping.h"

namespace {

constexpr size_t kLineReaderFuzzMinBuffer = 2;
constexpr size_t kLineReaderFuzzBufferSizes = 64;
constexpr size_t kLineReaderFuzzLargeBuffer = 4096;

// The lines the header promises: split after each newline, then cut to pieces of `piece` bytes.
std::vector<std::string_view> ReferenceLines(std::string_view text, size_t piece) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t newline = text.find('\n', at);
    const size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    for (; at < end; at += std::min(piece, end - at)) {
      lines.push_back(text.substr(at, std::min(piece, end - at)));
    }
  }
  return lines;
}

void WriteAll(int fd, std::string_view text, size_t piece) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, std::min(piece, text.size() - done));
    CHECK_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t buffer_size = data[0] == 0xff
                                 ? kLineReaderFuzzLargeBuffer
                                 : kLineReaderFuzzMinBuffer + data[0] % kLineReaderFuzzBufferSizes;
  const bool piped = (data[1] & 1) != 0;
  const size_t piece = 1 + (data[1] >> 1);
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  int fd;
  std::thread writer;
  if (piped) {
    int fds[2];
    CHECK_EQ(pipe(fds), 0);
    fd = fds[0];
    writer = std::thread([write_fd = fds[1], text, piece] {
      WriteAll(write_fd, text, piece);
      close(write_fd);
    });
  } else {
    fd = memfd_create("line_reader_fuzz", MFD_CLOEXEC);
    CHECK_GE(fd, 0);
    WriteAll(fd, text, text.size() + 1);
    CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
  }

  const std::vector<std::string_view> want = ReferenceLines(text, buffer_size - 1);
  std::vector<char> buffer(buffer_size);
  program_image_remapper_internal::LineReader reader(fd, buffer.data(), buffer.size());
  size_t count = 0;
  int error = -1;
  while (const char* line = reader.Next(&error)) {
    CHECK_LT(count, want.size()) << "an extra line " << core::CHexEscape(line) << " from "
                                 << core::CHexEscape(text) << " in " << buffer_size << " bytes";
    const std::string_view expected = want[count];
    CHECK(line >= buffer.data() && line + expected.size() < buffer.data() + buffer.size())
        << "line " << count << " lies outside the buffer";
    CHECK(memcmp(line, expected.data(), expected.size()) == 0 && line[expected.size()] == '\0')
        << "line " << count << ": got " << core::CHexEscape(std::string_view(line)) << ", want "
        << core::CHexEscape(expected) << "; text " << core::CHexEscape(text) << " in "
        << buffer_size << " bytes";
    ++count;
  }
  CHECK_EQ(count, want.size()) << core::CHexEscape(text) << " in " << buffer_size << " bytes";
  CHECK_EQ(error, 0);
  // The end stays the end.
  error = -1;
  CHECK(reader.Next(&error) == nullptr);
  CHECK_EQ(error, 0);
  if (writer.joinable()) writer.join();
  close(fd);
  return 0;
}
