/*
 * Formats the hash with snprintf into a local buffer, which leaves the stream's own number
 * formatting flags untouched.
 */
#include "stats/norvik/util/prehashed_string_view.h"

#include <cstdio>

namespace stats_norvik {
namespace util {

std::ostream& operator<<(std::ostream& os, const PreHashedStringView& key) {
  // Sixteen digits and the terminating NUL.
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(key.hash()));
  return os << "[0x" << hex << "]=" << key.view();
}

}  // namespace util
}  // namespace stats_norvik
