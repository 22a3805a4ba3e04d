#include "core/strings/internal/str_format/output.h"

#include <cerrno>
#include <cstring>

namespace core {
namespace str_format_internal {

void BufferRawSink::Write(string_view text) {
  size_t n = text.size() < size_ ? text.size() : size_;
  if (n != 0) {
    std::memcpy(buffer_, text.data(), n);
    buffer_ += n;
    size_ -= n;
  }
  total_written_ += text.size();
}

void FILERawSink::Write(string_view text) {
  while (!text.empty() && error_ == 0) {
    int saved_errno = errno;
    errno = 0;
    size_t written = std::fwrite(text.data(), 1, text.size(), output_);
    if (written > 0) {
      count_ += written;
      text.remove_prefix(written);
    } else if (errno == EINTR) {
      // Interrupted before anything was written: try again.
    } else if (errno != 0) {
      error_ = errno;
    } else if (std::ferror(output_)) {
      error_ = EBADF;
    }
    // Leave the caller's errno as it was unless this write reported an error.
    if (errno == 0) errno = saved_errno;
  }
}

}  // namespace str_format_internal
}  // namespace core
