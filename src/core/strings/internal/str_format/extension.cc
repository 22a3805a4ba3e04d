/*
 * Padding and text share one staging buffer, so they reach the raw sink in call order; a run of
 * fill flushes only when it outgrows the free space.
 */
#include "core/strings/internal/str_format/extension.h"

#include <algorithm>
#include <cstring>

namespace core {
namespace str_format_internal {

std::string FlagsToString(Flags flags) {
  std::string s;
  if (FlagsContains(flags, Flags::kLeft)) s += '-';
  if (FlagsContains(flags, Flags::kShowPos)) s += '+';
  if (FlagsContains(flags, Flags::kSignCol)) s += ' ';
  if (FlagsContains(flags, Flags::kAlt)) s += '#';
  if (FlagsContains(flags, Flags::kZero)) s += '0';
  return s;
}

void FormatSinkImpl::Append(size_t n, char c) {
  if (n == 0) return;
  // Counted before the loop, which consumes n.
  size_ += n;
  // Long runs fill the buffer, flush it, and continue.
  while (n > Avail()) {
    size_t chunk = Avail();
    std::memset(pos_, c, chunk);
    pos_ += chunk;
    n -= chunk;
    Flush();
  }
  // An exact fit leaves the buffer full, and the next non-empty append flushes it first.
  std::memset(pos_, c, n);
  pos_ += n;
}

void FormatSinkImpl::PutPaddedString(string_view text, int width, int precision, bool left) {
  if (precision >= 0) text = text.substr(0, static_cast<size_t>(precision));
  size_t fill = 0;
  // The sign test keeps an absent width (-1) from becoming a huge size_t. Width 5 with precision 2
  // cuts "abc" to "ab" and gives fill 3.
  if (width > 0 && static_cast<size_t>(width) > text.size()) {
    fill = static_cast<size_t>(width) - text.size();
  }
  if (!left) Append(fill, ' ');
  Append(text);
  if (left) Append(fill, ' ');
}

}  // namespace str_format_internal
}  // namespace core
