// Byte counts as short texts with a unit letter for powers of 1024, for log lines and status
// texts: "1023B", "1.5K", "1.50G", "-8E".
//
// Thread safety: a pure function.
#ifndef STATS_STRINGS_HUMAN_READABLE_H_
#define STATS_STRINGS_HUMAN_READABLE_H_

#include <cstdint>
#include <string>

namespace strings {

class HumanReadableNumBytes {
 public:
  // Below 1024 in magnitude the decimal count and "B"; otherwise the value in the largest unit
  // K, M, G, T, P or E that keeps it at least 1, with one decimal for K and two for the larger
  // units. Negative counts get a leading "-".
  static std::string ToString(int64_t bytes);
};

}  // namespace strings

#endif  // STATS_STRINGS_HUMAN_READABLE_H_
