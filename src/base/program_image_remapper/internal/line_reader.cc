/*
 * Splits a descriptor's bytes into lines inside the caller's buffer, with Next handing out lines
 * in place and calling Fill when no complete line is buffered. Each returned line ends in a NUL
 * written over the next unread byte, which the following call puts back first.
 */
#include "base/program_image_remapper/internal/line_reader.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace program_image_remapper_internal {

LineReader::LineReader(int fd, char* buffer, size_t size)
    : fd_(fd), buffer_(buffer), limit_(buffer + size - 1), begin_(buffer), end_(buffer) {}

// Moves the unread bytes to the front, then reads until the buffer is full, input ends or nothing
// more is ready.
void LineReader::Fill() {
  const size_t rest = end_ - begin_;
  memmove(buffer_, begin_, rest);
  begin_ = buffer_;
  end_ = buffer_ + rest;
  while (end_ < limit_) {
    const ssize_t n = read(fd_, end_, limit_ - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished_ = true;
      if (n < 0) error_ = errno;
      return;
    }
    end_ += n;
    // Polls without waiting, so data already received is not held up by a slow pipe.
    pollfd pfd = {fd_, POLLIN, 0};
    int ready;
    do {
      ready = poll(&pfd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (pfd.revents & POLLIN) == 0) return;
  }
}

char* LineReader::Next(int* error) {
  // Must precede the search and Fill, since the overwritten byte is the first unread one.
  if (saved_at_ != nullptr) {
    *saved_at_ = saved_;
    saved_at_ = nullptr;
  }
  for (;;) {
    char* newline = static_cast<char*>(memchr(begin_, '\n', end_ - begin_));
    char* line_end = nullptr;  // one past the line's last byte
    if (newline != nullptr) {
      line_end = newline + 1;
    } else if (end_ - begin_ == limit_ - buffer_ || (finished_ && end_ > begin_)) {
      line_end = end_;  // a full buffer without a newline, or the unterminated last line
    } else if (finished_) {
      *error = error_;
      return nullptr;
    } else {
      Fill();
      continue;
    }
    char* line = begin_;
    saved_at_ = line_end;
    saved_ = *line_end;
    *line_end = '\0';
    begin_ = line_end;
    return line;
  }
}

}  // namespace program_image_remapper_internal
