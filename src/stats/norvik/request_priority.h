// The text forms of a request's priority and CID that travel across process boundaries: the
// request priority as a short token, and the CID's three parts joined with '+'.
//
// Pure functions over constant tables; thread-safe.
#ifndef STATS_NORVIK_REQUEST_PRIORITY_H_
#define STATS_NORVIK_REQUEST_PRIORITY_H_

#include <string>
#include <string_view>
#include <utility>

#include "thread/priority.h"

namespace stats_norvik {
namespace schedcontext {

class RequestPriorityUtil {
 public:
  // The token of `priority`; empty for the odd request classes.
  static std::string_view Encode(base::RequestPriority priority);
  // (true, priority) for a known token (compared byte for byte); (false, a default-made
  // priority) otherwise.
  static std::pair<bool, base::RequestPriority> Decode(std::string_view token);
};

// What Decode answers for a token without a match.
inline constexpr std::pair<bool, base::RequestPriority> kDecodeNoMatch{false, base::RequestPriority()};

}  // namespace schedcontext

namespace util {

inline constexpr std::string_view kCIDDelimiterStr = "+";

// part1 + "+" + part2 + "+" + part3.
std::string EncodeCID(std::string_view part1, std::string_view part2, std::string_view part3);

struct DecodedCID {
  std::string_view part1;
  std::string_view part2;
  std::string_view part3;
};

// Splits at the first '+' and the rest at its first '+'; missing parts are empty and further
// '+' stay in the third part.
DecodedCID DecodeCID(std::string_view text);

}  // namespace util
}  // namespace stats_norvik

#endif  // STATS_NORVIK_REQUEST_PRIORITY_H_
