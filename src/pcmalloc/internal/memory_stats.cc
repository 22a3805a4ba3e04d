#include "pcmalloc/internal/memory_stats.h"

#include <fcntl.h>

#include <string_view>

#include "core/strings/numbers.h"
#include "pcmalloc/internal/util.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

// Parses "vss rss shared code lib data dirty" (pages, single spaces); false unless all seven are
// numbers.
bool ParseStatm(std::string_view text, int64_t fields[7]) {
  for (int i = 0; i < 7; ++i) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos && i < 6) return false;
    const std::string_view field = text.substr(0, space);
    if (!core::numbers_internal::safe_strto64_base(field, &fields[i], 10)) return false;
    if (space != std::string_view::npos) text.remove_prefix(space + 1);
  }
  return true;
}

}  // namespace

bool GetMemoryStats(MemoryStats* stats) { return ReadMemoryStats("/proc/self/statm", stats); }

bool ReadMemoryStats(const char* path, MemoryStats* stats) {
  const int fd = signal_safe_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t rc = signal_safe_read(fd, buf, sizeof(buf));
  signal_safe_close(fd);
  if (rc < 0 || static_cast<size_t>(rc) >= sizeof(buf)) return false;
  int64_t fields[7];
  if (!ParseStatm(std::string_view(buf, static_cast<size_t>(rc)), fields)) return false;
  const int64_t page_size = static_cast<int64_t>(GetPageSize());
  // A page count whose byte count does not fit is no count of this process.
  MemoryStats bytes;
  if (__builtin_mul_overflow(fields[0], page_size, &bytes.vss) ||
      __builtin_mul_overflow(fields[1], page_size, &bytes.rss) ||
      __builtin_mul_overflow(fields[2], page_size, &bytes.shared) ||
      __builtin_mul_overflow(fields[3], page_size, &bytes.code) ||
      __builtin_mul_overflow(fields[5], page_size, &bytes.data)) {
    return false;
  }
  *stats = bytes;
  return true;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
